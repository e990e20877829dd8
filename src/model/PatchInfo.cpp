/*
 * Builds file-version records from fields or from a hex hash, and writes them back out as hex and
 * as an eight-field patch line. Deletion versions get the fixed deletion hash, and a time that
 * never falls at or before the given backup time.
 */
#include "model/PatchInfo.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/StringAdditions.h"

namespace tavi {

// The given ctime is discarded; cTime() always reports kUnknownCTime.
PatchInfo::PatchInfo(uint32_t btime, uint32_t mtime, uint32_t /*ctime*/, int64_t fileSize,
                     int64_t compressedSize, int64_t patchSize, uint32_t attributes,
                     const uint8_t* hash)
    : btime_(btime),
      mtime_(mtime),
      fileSize_(fileSize),
      compressedSize_(compressedSize),
      patchSize_(patchSize),
      attributes_(attributes) {
    std::memcpy(hash_.data(), hash, kHashLength);
}

std::shared_ptr<PatchInfo> PatchInfo::patchInfo(uint32_t btime, uint32_t mtime, uint32_t ctime,
                                                int64_t fileSize, int64_t compressedSize,
                                                int64_t patchSize, uint32_t attributes,
                                                const uint8_t* hash) {
    return std::make_shared<PatchInfo>(btime, mtime, ctime, fileSize, compressedSize, patchSize,
                                       attributes, hash);
}

std::shared_ptr<PatchInfo> PatchInfo::patchInfoWithHashString(
    uint32_t btime, uint32_t mtime, uint32_t ctime, int64_t fileSize, int64_t compressedSize,
    int64_t patchSize, uint32_t attributes, std::string_view hashString) {
    Bytes hash = dataFromHexString(hashString);
    if (hash.size() != kHashLength) {
        return nullptr;
    }
    return patchInfo(btime, mtime, ctime, fileSize, compressedSize, patchSize, attributes,
                     hash.data());
}

std::shared_ptr<PatchInfo> PatchInfo::patchInfoForDeletion(std::optional<uint32_t> after) {
    int64_t time = std::time(nullptr);
    // With after = 1000 and a clock reading 900, the stamp is 1001; with a clock reading 1500, it
    // is 1500.
    if (after) time = std::max<int64_t>(time, int64_t{*after} + 1);
    const uint32_t stamp = clampedTime(time);
    return patchInfoWithHashString(stamp, stamp, kUnknownCTime, -1, 0, 0, 0, kDeletionHashString);
}

// Negative times become 0, and times past the 32-bit range become UINT32_MAX.
uint32_t PatchInfo::clampedTime(int64_t seconds) {
    if (seconds < 0) {
        return 0;
    }
    if (seconds > int64_t{UINT32_MAX}) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(seconds);
}

std::string PatchInfo::hashString() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(kHashLength * 2, '0');
    for (size_t i = 0; i < kHashLength; ++i) {
        // High nibble first, so byte 0xa5 becomes "a5".
        text[2 * i] = kDigits[hash_[i] >> 4];
        text[2 * i + 1] = kDigits[hash_[i] & 0xF];
    }
    return text;
}

// Always writes the eight-field form with ctime -1. Attributes are in octal, so
// kSymbolicLinkAttributes prints as 100000.
std::string PatchInfo::patchLine() const {
    char line[160];
    int length = std::snprintf(
        line, sizeof line, "%u:%u:-1:%" PRId64 ":%" PRId64 ":%s:%" PRId64 ":%o", btime_, mtime_,
        fileSize_, compressedSize_, hashString().c_str(), patchSize_, attributes_);
    return std::string(line, static_cast<size_t>(length));
}

}  // namespace tavi
