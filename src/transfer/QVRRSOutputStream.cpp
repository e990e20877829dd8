/*
 * Erasure-codes written data block by block into kFragments fragments, appending fragment i to the
 * file basename.i. Writes fill one of two chunks while the worker encodes the other, and each
 * hand-off first waits for the previous job. A digest of the plain data and a SHA-1 per fragment
 * file are kept. close encodes the rest and closes every file, then publishes the digests with
 * QVRStreamEnd, or drops them on failure.
 */
#include "transfer/QVRRSOutputStream.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "erasure/reed_solomon.h"
#include "foundation/QVRLog.h"

namespace tavi {

namespace {

// Frees what rs_encode returned.
void freeFragments(unsigned char** fragments, int count) {
    for (int i = 0; i < count; ++i) std::free(fragments[i]);
    std::free(fragments);
}

}  // namespace

rs* QVRRSOutputStream::getCachedRS() {
    // Made once for the whole process and never freed; the codec serialises
    // its use, so every thread may share it.
    static rs* const context = rs_init(kDataFragments, kParityFragments, kBlockSize);
    // A null result from rs_init is kept as well, so every later stream fails the same way.
    return context;
}

QVRRSOutputStream::QVRRSOutputStream(const std::string& basename) {
    rs_ = getCachedRS();
    if (rs_ == nullptr) {
        fail("QVRRSOutputStream: Could not create the erasure codec");
        return;
    }
    for (auto& context : fragsShaContext_) {
        context = EVP_MD_CTX_new();
        if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha1(), nullptr) != 1) {
            fail("QVRRSOutputStream: Could not set up fragment digests");
            return;
        }
    }
    if (!openFragmentFiles(basename)) {
        setStreamError(QVRStreamWriteError);
        return;
    }
    for (auto& run : runs_) run.reserve(kChunkBlocks * kFullFragment);
    for (auto& chunk : chunks_) chunk = std::make_unique<uint8_t[]>(kChunkSize);
}

QVRRSOutputStream::~QVRRSOutputStream() {
    close();
    // close returns without waiting on a stream already in error, so the worker is waited for here
    // before the digest contexts are freed.
    worker_.wait();
    for (auto* context : fragsShaContext_) EVP_MD_CTX_free(context);
}

bool QVRRSOutputStream::openFragmentFiles(const std::string& basename) {
    for (int i = 0; i < kFragments; ++i) {
        auto stream = QVRFileOutputStream::open(basename + "." + std::to_string(i));
        // Creation is exclusive, so an existing file at basename.i fails the open; streams opened
        // before that point stay in outputStreams_ and are closed by close.
        if (stream == nullptr || !stream->isOK()) return false;
        outputStreams_.push_back(std::move(stream));
    }
    return true;
}

void QVRRSOutputStream::fail(const char* message) {
    QVRLogError("%s", message);
    setStreamError(QVRStreamWriteError);
}

uint64_t QVRRSOutputStream::doWriteBytes(const void* buffer, uint64_t length) {
    // A stream whose constructor failed has no chunks, and an empty write answers 0 at once.
    if (!isOK() || chunks_[0] == nullptr || length == 0) return 0;
    const auto* input = static_cast<const uint8_t*>(buffer);
    uint64_t consumed = 0;
    while (consumed < length) {
        size_t take =
            static_cast<size_t>(std::min<uint64_t>(length - consumed, kChunkSize - fillCount_));
        std::memcpy(chunks_[filling_].get() + fillCount_, input + consumed, take);
        fillCount_ += take;
        consumed += take;
        // A failed hand-off answers 0, and pos_ does not advance.
        if (fillCount_ == kChunkSize && !handOffChunk()) return 0;
    }
    pos_ += consumed;
    return consumed;
}

bool QVRRSOutputStream::handOffChunk() {
    // The previous job must be finished, because its chunk is the next one to fill and the runs
    // and digests allow one user at a time. workerFailed_ is read only after this wait.
    if (!worker_.wait() || workerFailed_) {
        setStreamError(QVRStreamWriteError);
        return false;
    }
    const uint8_t* chunk = chunks_[filling_].get();
    worker_.start([this, chunk] { workerFailed_ = !encodeBlocks(chunk, kChunkSize); });
    filling_ ^= 1;
    fillCount_ = 0;
    return true;
}

bool QVRRSOutputStream::encodeBlocks(const uint8_t* data, size_t length) {
    for (size_t at = 0; at < length; at += kBlockSize) {
        // The last block may be shorter; for example, with a block size of 4, a 10-byte tail gives
        // blocks of 4, 4 and 2.
        uint32_t blockLength = static_cast<uint32_t>(std::min<size_t>(kBlockSize, length - at));
        if (!encodeBlock(data + at, blockLength)) return false;
    }
    return writeRuns();
}

bool QVRRSOutputStream::encodeBlock(const uint8_t* data, uint32_t length) {
    int fragmentSize = 0;
    unsigned char** fragments = rs_encode(rs_, data, static_cast<int>(length), &fragmentSize);
    if (fragments == nullptr) {
        QVRLogError("QVRRSOutputStream: RS encoding failed");
        return false;
    }
    // Plain data is digested only after it has been encoded.
    shaContext_.update(data, length);
    for (int i = 0; i < kFragments; ++i) {
        runs_[i].insert(runs_[i].end(), fragments[i], fragments[i] + fragmentSize);
    }
    freeFragments(fragments, kFragments);
    return true;
}

bool QVRRSOutputStream::writeRuns() {
    for (int i = 0; i < kFragments; ++i) {
        std::vector<uint8_t>& run = runs_[i];
        if (run.empty()) continue;
        if (outputStreams_[i]->writeBytes(run.data(), run.size()).lastWrite() != run.size()) {
            QVRLogError("QVRRSOutputStream: Error writing to underlying stream");
            return false;
        }
        // Each fragment digest covers only the bytes its file accepted.
        EVP_DigestUpdate(fragsShaContext_[i], run.data(), run.size());
        run.clear();
    }
    return true;
}

bool QVRRSOutputStream::flush(bool final) {
    if (!isOK()) return false;
    // The partial chunk is encoded on this thread after the worker finishes, so fragment bytes
    // keep their order.
    bool ok = worker_.wait() && !workerFailed_ && encodeBlocks(chunks_[filling_].get(), fillCount_);
    fillCount_ = 0;
    if (!ok) {
        setStreamError(QVRStreamWriteError);
        return false;
    }
    if (final) finishDigests();
    return true;
}

void QVRRSOutputStream::finishDigests() {
    hash_ = Sha0::hex(shaContext_.final());
    fragHashes_.clear();
    for (auto* context : fragsShaContext_) {
        // SHA-1 digests have SHA-0's length, so they share its hex form.
        Sha0::Digest digest{};
        EVP_DigestFinal_ex(context, digest.data(), nullptr);
        fragHashes_.push_back(Sha0::hex(digest));
    }
    setStreamError(QVRStreamEnd);
}

bool QVRRSOutputStream::close() {
    // A repeated close answers whether the first one finished with digests.
    if (closed_) return streamError() == QVRStreamEnd;
    closed_ = true;
    bool ok = flush(true);
    // ok comes last so that every file is closed even after an earlier failure.
    for (auto& stream : outputStreams_) ok = stream->close() && ok;
    if (!ok && streamError() == QVRStreamEnd) {
        // A file lost data at close: its digest no longer describes it.
        hash_.clear();
        fragHashes_.clear();
        setStreamError(QVRStreamWriteError);
    }
    return ok;
}

}  // namespace tavi
