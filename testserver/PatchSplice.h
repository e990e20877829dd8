#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavi {

// A patch content starts with a plain header: a line with the number of
// lines that follow, then "offset:0:length" for each chunk whose encrypted
// bytes follow the header in that order, and a closing "size:2:0".
struct PatchHeader {
    struct Chunk {
        uint64_t offset;
        uint64_t length;
    };
    std::vector<Chunk> chunks;
    uint64_t size = 0;
    uint64_t headerLength = 0;
};

std::optional<PatchHeader> parsePatchHeader(std::string_view content, std::string& why);
// Reads the header at the start of a stored patch content and checks that
// its chunks fit the content.
std::optional<PatchHeader> readPatchHeader(const std::filesystem::path& patch, std::string& why);

// Writes the previous version's stored bytes with the patch's chunks laid over
// them at their offsets, cut or extended to the closing size. Blowfish in ECB
// mode enciphers each 8-byte block alone, so the chunks can be placed without
// the key.
bool splicePatch(const std::filesystem::path& previous, const std::filesystem::path& patch,
                 const std::filesystem::path& out, std::string& why);

}  // namespace tavi
