#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavi {

// One file version in the eight-field form that clients send in a backup's
// file list: btime:mtime:ctime:fileSize:compressedSize:hash:patchSize:attributes.
// The ctime field is kept as sent; the attributes are octal on the line.
struct PatchLine {
    // A version stored whole, and one sent as changed chunks of its previous version.
    static constexpr int64_t kWhole = -1;
    static constexpr int64_t kChunks = 0;
    static constexpr uint32_t kSymbolicLink = 0100000;

    uint32_t btime = 0;
    uint32_t mtime = 0;
    std::string ctime;
    int64_t fileSize = 0;
    int64_t compressedSize = 0;
    std::string hash;
    int64_t patchSize = 0;
    uint32_t attributes = 0;

    // Only the eight-field form with decimal numbers, a 40-digit lower-case
    // hash and an octal attribute field is accepted.
    static std::optional<PatchLine> parse(std::string_view text);
    std::string format() const;
    // Attributes as they stand on the line.
    static std::string octal(uint32_t value);

    bool isDeletion() const { return fileSize == -1; }
    bool isPatch() const { return compressedSize == kChunks; }
};

}  // namespace tavi
