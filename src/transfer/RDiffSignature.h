#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Bytes.h"
#include "transfer/RDiffChangedBlock.h"

namespace tavi {

// The SHA-0 digests of a file's fixed-size blocks as they were at one
// upload, with the identity of that version, so that the next upload can
// send only the blocks that changed. Stored one file per local file in the
// "rdsigs" folder, named by the SHA-1 of the file's path. Only the backup
// service reads them: they are written 0600, and a file that another user
// owns or may write is ignored.
class RDiffSignature {
  public:
    static constexpr size_t kHashLength = 20;
    static constexpr int32_t kFormatVersion = 1;
    using PatchHash = std::array<uint8_t, kHashLength>;

    // Where the signature of filePath is stored; "" when the signature
    // folder cannot be had.
    static std::string pathToSignatureForFile(const std::string& filePath);
    // The stored signature, or nullptr when there is none or it cannot be
    // trusted (unreadable, malformed, foreign-owned, writable by others).
    static std::shared_ptr<RDiffSignature> signatureForFile(const std::string& filePath);

    // The stored form: versioned, every length checked when read back.
    Bytes archivedData() const;
    // nullptr for data that is not a well-formed signature. Data of another
    // format version gives an empty signature (block size 0, no digests),
    // which matches no manifest entry and is discarded.
    static std::shared_ptr<RDiffSignature> signatureFromArchivedData(const Bytes& data);

    RDiffSignature() = default;
    // No digests and zero identity fields.
    RDiffSignature(std::string filePath, uint32_t blockSize);

    // Replaces the stored file atomically (a temporary file renamed over
    // it). A failure is logged and answered false.
    bool save() const;
    // Deletes the stored file; a missing file is not an error.
    void remove() const;
    // Deletes what a save killed before its rename left: the regular files directly in the
    // signature folder named as its temporary files are (a signature's name, '.', six
    // letters or digits). Links, folders and other names stay; the folder is not entered
    // through a link. Only while no save runs: the backup run calls it before it sends.
    static void removeLeftoverTemporaryFiles();

    // The digest table, 20 bytes per block, block 0 first. Shared so that a
    // block-digest filter can fill it through a data output stream.
    const std::shared_ptr<Bytes>& hashes() const { return hashes_; }
    void setHashes(std::shared_ptr<Bytes> hashes);
    uint32_t numHashes() const;

    // Blocks whose digest differs from the baseline's at the same position,
    // and blocks beyond the baseline's end; each one block long (the last
    // too, even when the file ends inside it). nullopt, with a warning,
    // when the block sizes differ.
    std::optional<std::vector<RDiffChangedBlock>> changedBlocksFromBaselineSignature(
        const RDiffSignature& baseline) const;

    const std::string& filePath() const { return filePath_; }
    uint32_t blockSize() const { return blockSize_; }
    uint32_t backupTime() const { return backupTime_; }
    void setBackupTime(uint32_t backupTime) { backupTime_ = backupTime; }
    uint32_t mTime() const { return mTime_; }
    void setMTime(uint32_t mTime) { mTime_ = mTime; }
    int64_t fileSize() const { return fileSize_; }
    void setFileSize(int64_t fileSize) { fileSize_ = fileSize; }
    int64_t patchSize() const { return patchSize_; }
    void setPatchSize(int64_t patchSize) { patchSize_ = patchSize; }
    const PatchHash& patchHash() const { return patchHash_; }
    // Copies 20 bytes from hash.
    void setPatchHash(const uint8_t* hash);

  private:
    std::string filePath_;
    uint32_t blockSize_ = 0;
    uint32_t backupTime_ = 0;
    uint32_t mTime_ = 0;
    int64_t fileSize_ = 0;
    int64_t patchSize_ = 0;
    PatchHash patchHash_{};
    std::shared_ptr<Bytes> hashes_ = std::make_shared<Bytes>();
};

}  // namespace tavi
