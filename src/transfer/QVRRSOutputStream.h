#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transfer/AsyncWorker.h"
#include "transfer/QVRFileOutputStream.h"
#include "transfer/QVROutputStream.h"
#include "transfer/Sha0.h"

struct rs;
struct evp_md_ctx_st;

namespace tavi {

// The last stage of the writing chain: cuts what it receives into 4608-byte
// blocks, erasure-codes each into 9 data and 3 parity fragments and appends
// fragment i of every block to the file "<base>.i". It also digests the
// whole upload (SHA-0 of every byte written, no codec padding) and each
// fragment file (SHA-1 of its exact content), both while writing.
//
// Writes are gathered into chunks of 64 blocks; a full chunk is encoded,
// digested and written on a worker thread while the caller goes on, so this
// work hides under the encryption above. A failure of that work shows as
// status 2 at a later write or at close.
class QVRRSOutputStream : public QVROutputStream {
  public:
    static constexpr int kDataFragments = 9;
    static constexpr int kParityFragments = 3;
    static constexpr int kFragments = kDataFragments + kParityFragments;
    static constexpr uint32_t kBlockSize = 4608;
    static constexpr size_t kFullFragment = kBlockSize / kDataFragments;

    // Creates the twelve fragment files (never replacing an existing file).
    // Never fails outright: a codec or file that cannot be had shows as
    // status 2.
    explicit QVRRSOutputStream(const std::string& basename);
    // Closes, finishing the digests when still OK.
    ~QVRRSOutputStream() override;

    // The bytes of the twelve fragment files for `length` bytes written: what the upload of
    // them sends. Each block's fragments are a ninth of it rounded up, so a short last block
    // adds up to eight bytes to each fragment beyond four thirds of the length.
    static constexpr uint64_t fragmentBytesForLength(uint64_t length) {
        const uint64_t rest = length % kBlockSize;
        return kFragments * (length / kBlockSize * kFullFragment +
                             (rest + kDataFragments - 1) / kDataFragments);
    }

    // The codec context shared by every writer of the process, made once.
    static rs* getCachedRS();

    // Encodes and writes everything gathered so far, a partial last block
    // included; when final, also finishes the digests (status 1). False when
    // the stream is not OK or a block or fragment could not be written.
    bool flush(bool final);
    // Finishes the stream and closes the twelve files. False when anything
    // (the last block, any file) could not be written: the digests are then
    // withheld, so a broken set of fragments is never taken for complete.
    bool close() override;

    // 40 lower-case hexadecimal digits; "" until a successful close.
    const std::string& hash() const { return hash_; }
    // The SHA-1 digest of each fragment file by fragment number; empty until
    // a successful close.
    const std::vector<std::string>& fragHashes() const { return fragHashes_; }
    // Bytes accepted so far.
    uint64_t length() override { return pos_; }

  protected:
    uint64_t doWriteBytes(const void* buffer, uint64_t length) override;

  private:
    static constexpr size_t kChunkBlocks = 64;
    static constexpr size_t kChunkSize = kChunkBlocks * kBlockSize;

    bool openFragmentFiles(const std::string& basename);
    // Hands the full chunk to the worker and starts filling the other one.
    bool handOffChunk();
    // Encodes, digests and writes `length` bytes, block after block (the
    // last block may be short). Logs and answers false on failure.
    bool encodeBlocks(const uint8_t* data, size_t length);
    bool encodeBlock(const uint8_t* data, uint32_t length);
    bool writeRuns();
    void finishDigests();
    void fail(const char* message);

    std::vector<std::shared_ptr<QVRFileOutputStream>> outputStreams_;
    rs* rs_ = nullptr;
    Sha0 shaContext_;
    std::string hash_;
    std::array<std::unique_ptr<uint8_t[]>, 2> chunks_;
    size_t filling_ = 0;    // index of the chunk being filled
    size_t fillCount_ = 0;  // bytes in it
    uint64_t pos_ = 0;
    std::array<evp_md_ctx_st*, kFragments> fragsShaContext_{};
    // Fragment bytes gathered per file, written with one call per chunk.
    std::array<std::vector<uint8_t>, kFragments> runs_;
    std::vector<std::string> fragHashes_;
    // Set by the worker's job; read only after waiting for the worker.
    bool workerFailed_ = false;
    bool closed_ = false;
    // Last, so that it stops before the buffers it works on go away.
    AsyncWorker worker_;
};

}  // namespace tavi
