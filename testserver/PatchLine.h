#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavi {

// One file version in the eight-field form that clients send in a backup's
// file list: btime:mtime:ctime:fileSize:compressedSize:hash:patchSize:attributes.
// The ctime and attribute fields are kept as sent.
struct PatchLine {
    uint32_t btime = 0;
    uint32_t mtime = 0;
    std::string ctime;
    int64_t fileSize = 0;
    int64_t compressedSize = 0;
    std::string hash;
    int64_t patchSize = 0;
    std::string attributes;

    // Only the eight-field form with decimal numbers, a 40-digit lower-case
    // hash and an octal attribute field is accepted.
    static std::optional<PatchLine> parse(std::string_view text);
    std::string format() const;

    bool isDeletion() const { return fileSize == -1; }
    // A compressed size of 0 marks a version sent as changed chunks.
    bool isPatch() const { return compressedSize == 0; }
};

}  // namespace tavi
