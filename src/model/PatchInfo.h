#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavi {

// One version of one file as the storage server records it. Immutable but for
// the backup time, which the storage-server client fills in once the server
// has assigned it; records share a version through std::shared_ptr so that
// this late change is seen by everyone holding it.
class PatchInfo {
  public:
    static constexpr size_t kHashLength = 20;
    using Hash = std::array<uint8_t, kHashLength>;

    // Every version stores this ctime, whatever it was given.
    static constexpr uint32_t kUnknownCTime = 0xFFFFFFFF;
    // attributes of a symbolic link (octal 100000).
    static constexpr uint32_t kSymbolicLinkAttributes = 0x8000;
    // SHA-1 of empty input: the hash of every deletion version.
    static constexpr std::string_view kDeletionHashString =
        "da39a3ee5e6b4b0d3255bfef95601890afd80709";

    PatchInfo(uint32_t btime, uint32_t mtime, uint32_t ctime, int64_t fileSize,
              int64_t compressedSize, int64_t patchSize, uint32_t attributes, const uint8_t* hash);

    static std::shared_ptr<PatchInfo> patchInfo(uint32_t btime, uint32_t mtime, uint32_t ctime,
                                                int64_t fileSize, int64_t compressedSize,
                                                int64_t patchSize, uint32_t attributes,
                                                const uint8_t* hash);
    // nullptr when hashString does not decode to exactly 20 bytes.
    static std::shared_ptr<PatchInfo> patchInfoWithHashString(
        uint32_t btime, uint32_t mtime, uint32_t ctime, int64_t fileSize, int64_t compressedSize,
        int64_t patchSize, uint32_t attributes, std::string_view hashString);
    // The deletion version, stamped with the current time, or with the second after `after`
    // (the backup time of the file's newest version) when the clock has not passed it: the
    // server keeps a deletion's own time, and a deletion at or before the version it ends
    // would share that version's key or leave the file live in every later manifest.
    static std::shared_ptr<PatchInfo> patchInfoForDeletion(
        std::optional<uint32_t> after = std::nullopt);
    // Seconds since 1970 as a version time: clamped to 0 .. 4294967295.
    static uint32_t clampedTime(int64_t seconds);

    uint32_t bTime() const { return btime_; }
    uint32_t mTime() const { return mtime_; }
    uint32_t cTime() const { return kUnknownCTime; }
    int64_t fileSize() const { return fileSize_; }
    int64_t compressedSize() const { return compressedSize_; }
    int64_t patchSize() const { return patchSize_; }
    uint32_t attributes() const { return attributes_; }
    const uint8_t* hash() const { return hash_.data(); }
    bool isDeletion() const { return fileSize_ == -1; }
    // Whether this version, listed after `earlier`, takes its place as the file's current one:
    // it does unless its backup time is older. A short patch line has backup time 0, so one
    // that follows a dated line is an old version, as manifest.db, which orders by backup
    // time, sees it too.
    bool supersedes(const PatchInfo& earlier) const { return btime_ >= earlier.btime_; }

    void setBTime(uint32_t btime) { btime_ = btime; }

    // 40 lower-case hexadecimal digits.
    std::string hashString() const;
    // "btime:mtime:-1:fileSize:compressedSize:hash:patchSize:attributes(octal)".
    std::string patchLine() const;

    bool operator==(const PatchInfo& other) const = default;

  private:
    uint32_t btime_;
    uint32_t mtime_;
    int64_t fileSize_;
    int64_t compressedSize_;
    int64_t patchSize_;
    uint32_t attributes_;
    Hash hash_;
};

}  // namespace tavi
