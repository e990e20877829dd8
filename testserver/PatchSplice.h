#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace tavi {

// A patch content starts with a plain header: a line with the number of
// lines that follow, then "offset:0:length" for each chunk whose encrypted
// bytes follow the header in that order, and a closing "size:2:0" with the
// new padded size. Chunks lie on the 4096-byte grid in ascending order, each
// min(4096, size - offset) long. The cipher's 8-byte closing block completes
// a last chunk that reaches the closing size; otherwise it follows the last
// chunk and belongs to no chunk. Named apart from the client's PatchHeader, which a program
// may link beside it.
struct PatchContentHeader {
    static constexpr uint64_t kChunkLength = 4096;
    static constexpr uint64_t kClosingBlock = 8;

    struct Chunk {
        uint64_t offset;
        uint64_t length;
    };
    std::vector<Chunk> chunks;
    uint64_t size = 0;
    uint64_t headerLength = 0;

    // The bytes that follow the header: the chunks and, unless the last
    // chunk holds it, the closing block.
    uint64_t bodyLength() const;
};

// Reads the header from the start of a patch content of `contentLength`
// bytes and checks every number in it against the format above and the
// content's length. nullopt with the reason for anything else.
std::optional<PatchContentHeader> parsePatchHeader(std::istream& content, uint64_t contentLength,
                                            std::string& why);
// The same for a stored patch content.
std::optional<PatchContentHeader> readPatchHeader(const std::filesystem::path& patch, std::string& why);

// Writes the previous version's stored bytes with the patch's chunks laid over
// them at their offsets, cut or extended to the closing size. Blowfish in ECB
// mode enciphers each 8-byte block alone, so the chunks can be placed without
// the key.
bool splicePatch(const std::filesystem::path& previous, const std::filesystem::path& patch,
                 const std::filesystem::path& out, std::string& why);

}  // namespace tavi
