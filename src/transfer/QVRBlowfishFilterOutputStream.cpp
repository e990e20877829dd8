/*
 * Enciphers a written stream in 8-byte blocks, keeping up to 7 leftover bytes in pending_ between
 * writes. doWriteBytes first completes a partial pending block, then enciphers runs of whole
 * blocks from the caller's buffer into outputBuffer_ for the parent; close() pads the remainder
 * and closes the parent.
 */
#include "transfer/QVRBlowfishFilterOutputStream.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/QVRLog.h"

namespace tavi {

QVRBlowfishFilterOutputStream::QVRBlowfishFilterOutputStream(
    std::shared_ptr<QVROutputStream> parent, const Bytes& key)
    : QVRFilterOutputStream(std::move(parent)), key_(key) {}

QVRBlowfishFilterOutputStream::~QVRBlowfishFilterOutputStream() {
    close();
    // close() must come first, since it enciphers pending_ into the padding block.
    OPENSSL_cleanse(pending_, sizeof pending_);
}

bool QVRBlowfishFilterOutputStream::writeToParent(size_t count) {
    if (parentStream()->writeBytes(outputBuffer_.data(), count).lastWrite() == count) return true;
    setStreamError(QVRStreamWriteError);
    QVRLogError("QVRBlowfishFilterOutputStream: error writing to underlying stream");
    return false;
}

uint64_t QVRBlowfishFilterOutputStream::doWriteBytes(const void* buffer, uint64_t length) {
    if (!isOK() || buffer == nullptr || length == 0) return 0;
    const auto* input = static_cast<const uint8_t*>(buffer);
    uint64_t consumed = 0;

    if (pendingCount_ > 0) {
        // Still short of a block: 3 pending plus 4 new make 7, all kept and reported written.
        if (pendingCount_ + length < kBlockSize) {
            std::memcpy(pending_ + pendingCount_, input, length);
            pendingCount_ += static_cast<uint32_t>(length);
            return length;
        }
        consumed = kBlockSize - pendingCount_;
        std::memcpy(pending_ + pendingCount_, input, consumed);
        key_.cipherBlocks(pending_, outputBuffer_.data(), 1, false);
        if (!writeToParent(kBlockSize)) return 0;
        pendingCount_ = 0;
    }

    // E.g. 10003 bytes with nothing pending go out as runs of 4096, 4096 and 1808, leaving 3
    // pending.
    while (length - consumed >= kBlockSize) {
        size_t run = static_cast<size_t>(
            std::min<uint64_t>((length - consumed) / kBlockSize * kBlockSize, kRunSize));
        key_.cipherBlocks(input + consumed, outputBuffer_.data(), run / kBlockSize, false);
        // After a short write the stream is no longer OK, so that run is not counted and no tail
        // is kept.
        if (!writeToParent(run)) break;
        consumed += run;
    }

    if (isOK()) {
        pendingCount_ = static_cast<uint32_t>(length - consumed);
        std::memcpy(pending_, input + consumed, pendingCount_);
        consumed = length;
    }
    return consumed;
}

bool QVRBlowfishFilterOutputStream::close() {
    if (!isOK()) return false;
    // 1 to 8 pad bytes, each holding their count; with nothing pending a whole block of eights is
    // added.
    const uint8_t padCount = static_cast<uint8_t>(kBlockSize - pendingCount_);
    std::memset(pending_ + pendingCount_, padCount, padCount);
    key_.cipherBlocks(pending_, outputBuffer_.data(), 1, false);
    if (!writeToParent(kBlockSize)) return false;
    pendingCount_ = 0;
    setStreamError(QVRStreamEnd);
    return QVRFilterOutputStream::close();
}

}  // namespace tavi
