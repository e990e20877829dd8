#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "transfer/AsyncWorker.h"
#include "transfer/QVRFilterInputStream.h"
#include "transfer/QVROutputStream.h"
#include "transfer/Sha0.h"

namespace tavi {

// Passes bytes through unchanged while it writes the 20-byte SHA-0 digest of
// every block of blockSize bytes, in order, to a side stream: digest i
// covers bytes [i*B, (i+1)*B) of what was read through it, the last one the
// remainder. These become a block signature's table.
//
// What is read is gathered into chunks that a worker thread digests while
// the caller goes on, so the digests hide under the encryption that follows;
// they reach the side stream in order, all of them by close. The side
// stream belongs to the filter until then.
class QVRRDiffFilterInputStream : public QVRFilterInputStream {
  public:
    // blockSize must be above 0.
    QVRRDiffFilterInputStream(std::shared_ptr<QVRInputStream> parent, uint32_t blockSize,
                              std::shared_ptr<QVROutputStream> outputStream);

    // Writes the remaining digests, the one of a partial last block
    // included, and answers whether the side stream is OK (true when no
    // partial block was pending); false, writing nothing more, when a chunk
    // could not be digested. The parent stays open: the caller goes on
    // reading it.
    bool close() override;

  protected:
    uint64_t doReadBytes(void* buffer, uint64_t max) override;
    uint64_t doSeek(uint64_t offset, int whence) override;
    uint64_t doTell() override;

  private:
    static constexpr size_t kChunkSize = 262144;

    // Hands the full chunk to the worker and starts filling the other one.
    void handOffChunk();
    // Takes bytes into the digests, block after block.
    void digest(const uint8_t* data, uint64_t length);
    // Writes the current block's digest and starts the next block.
    bool writeHash();

    uint32_t blockSize_;
    uint64_t blockPos_ = 0;
    Sha0 shaContext_;
    std::shared_ptr<QVROutputStream> outputStream_;
    std::array<std::unique_ptr<uint8_t[]>, 2> chunks_;
    size_t filling_ = 0;    // index of the chunk being filled
    size_t fillCount_ = 0;  // bytes in it
    // Last, so that it stops before the buffers it works on go away.
    AsyncWorker worker_;
};

}  // namespace tavi
