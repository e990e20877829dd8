/*
 * Copies each byte read into one of two chunk buffers and hands each full chunk to the worker for
 * digesting. blockPos_ and shaContext_ carry a block across chunk borders.
 */
#include "transfer/QVRRDiffFilterInputStream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tavi {

QVRRDiffFilterInputStream::QVRRDiffFilterInputStream(std::shared_ptr<QVRInputStream> parent,
                                                     uint32_t blockSize,
                                                     std::shared_ptr<QVROutputStream> outputStream)
    : QVRFilterInputStream(std::move(parent)),
      blockSize_(blockSize),
      outputStream_(std::move(outputStream)) {
    // A zero block size would never complete a block.
    if (blockSize_ == 0) throw std::invalid_argument("block size 0");
    for (auto& chunk : chunks_) chunk = std::make_unique<uint8_t[]>(kChunkSize);
}

uint64_t QVRRDiffFilterInputStream::doReadBytes(void* buffer, uint64_t max) {
    uint64_t n = readParent(buffer, max);
    const auto* input = static_cast<const uint8_t*>(buffer);
    uint64_t copied = 0;
    while (copied < n) {
        // For example, with 262000 bytes already in the chunk and 1000 read, 144 complete it and
        // go to the worker, while 856 start the other chunk.
        size_t take = static_cast<size_t>(std::min<uint64_t>(n - copied, kChunkSize - fillCount_));
        std::memcpy(chunks_[filling_].get() + fillCount_, input + copied, take);
        fillCount_ += take;
        copied += take;
        if (fillCount_ == kChunkSize) handOffChunk();
    }
    return n;
}

void QVRRDiffFilterInputStream::handOffChunk() {
    const uint8_t* chunk = chunks_[filling_].get();
    worker_.start([this, chunk] { digest(chunk, kChunkSize); });
    filling_ ^= 1;
    fillCount_ = 0;
}

void QVRRDiffFilterInputStream::digest(const uint8_t* data, uint64_t length) {
    // Using >= closes a block as soon as it is exactly full, so blockPos_ stays below blockSize_.
    // For example, with B 100, blockPos_ 70 and 50 bytes, 30 finish the block and its digest is
    // written, then 20 start the next block and blockPos_ becomes 20.
    while (blockPos_ + length >= blockSize_) {
        uint64_t take = blockSize_ - blockPos_;
        shaContext_.update(data, take);
        data += take;
        length -= take;
        writeHash();
    }
    shaContext_.update(data, length);
    blockPos_ += length;
}

bool QVRRDiffFilterInputStream::writeHash() {
    Sha0::Digest digest = shaContext_.final();
    outputStream_->writeBytes(digest.data(), digest.size());
    blockPos_ = 0;
    return outputStream_->isOK();
}

bool QVRRDiffFilterInputStream::close() {
    // digest touches the shared block state, so the tail may only be digested once the worker is
    // done, which also keeps the digests in order.
    if (!worker_.wait()) return false;
    digest(chunks_[filling_].get(), fillCount_);
    fillCount_ = 0;
    // An empty stream, or one ending on a block border, writes no extra digest.
    return blockPos_ == 0 || writeHash();
}

uint64_t QVRRDiffFilterInputStream::doSeek(uint64_t offset, int whence) {
    return parentStream()->seek(offset, whence);
}

uint64_t QVRRDiffFilterInputStream::doTell() {
    return parentStream()->tell();
}

}  // namespace tavi
