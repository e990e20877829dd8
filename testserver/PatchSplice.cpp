/*
 * Reads and checks the plain header of a patch content, and rebuilds a version by laying the
 * patch's chunks over a copy of the previous version. readLines reads the count, chunk and closing
 * lines while counting header bytes, and checkChunks holds their numbers to the 4096-byte grid.
 * parsePatchHeader then requires the rest of the content to be exactly the announced body.
 * splicePatch reads the header first, so nothing is written for a patch whose header fails.
 */
#include "PatchSplice.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>

namespace tavi {

namespace {

// "offset:kind:length" with three 20-digit numbers is 62 characters.
constexpr size_t kMaxLineLength = 64;
// Caps the closing size at the largest signed 64-bit value, so it fits the signed offsets it is
// cast to.
constexpr uint64_t kMaxSize = std::numeric_limits<int64_t>::max();
constexpr uint64_t kChunkKind = 0;
constexpr uint64_t kClosingKind = 2;

bool readNumber(std::string_view text, uint64_t& out) {
    if (text.empty()) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Adds the line's length plus one to `consumed`, so header.headerLength ends as the byte offset of
// the body. Returns false at end of input before a line feed, or once a line passes
// kMaxLineLength, so an unending line cannot grow the buffer.
bool nextLine(std::istream& in, uint64_t& consumed, std::string& line) {
    line.clear();
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
        if (c == '\n') {
            consumed += line.size() + 1;
            return true;
        }
        if (line.size() == kMaxLineLength) return false;
        line.push_back(static_cast<char>(c));
    }
    return false;
}

struct HeaderLine {
    uint64_t offset = 0;
    uint64_t kind = 0;
    uint64_t length = 0;
};

bool parseLine(std::string_view line, HeaderLine& out) {
    auto first = line.find(':');
    if (first == std::string_view::npos) return false;
    auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    return readNumber(line.substr(0, first), out.offset) &&
           readNumber(line.substr(first + 1, second - first - 1), out.kind) &&
           readNumber(line.substr(second + 1), out.length);
}

// The lines: count, chunks, closing line; numbers only checked for their form.
bool readLines(std::istream& in, PatchContentHeader& header, std::string& why) {
    std::string line;
    uint64_t count = 0;
    // At least one line is needed, because the last counted line is the closing line; a count of 1
    // gives a patch with no chunks.
    if (!nextLine(in, header.headerLength, line) || !readNumber(line, count) || count == 0) {
        why = "bad patch line count";
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        HeaderLine fields;
        if (!nextLine(in, header.headerLength, line) || !parseLine(line, fields)) {
            why = "bad patch header line " + std::to_string(i + 1);
            return false;
        }
        // The count decides which line closes: chunk lines need kind 0, and the last needs kind 2
        // and length 0, with its offset giving the new size.
        bool closing = i + 1 == count;
        if (fields.kind != (closing ? kClosingKind : kChunkKind) || (closing && fields.length)) {
            why = "bad patch line kind: " + line;
            return false;
        }
        if (closing) {
            header.size = fields.offset;
        } else {
            header.chunks.push_back({fields.offset, fields.length});
        }
    }
    return true;
}

bool checkChunks(const PatchContentHeader& header, std::string& why) {
    if (header.size == 0 || header.size % PatchContentHeader::kClosingBlock != 0 ||
        header.size > kMaxSize) {
        why = "patch closing size " + std::to_string(header.size) + " is not a padded size";
        return false;
    }
    // Example: size 10000 allows 0:0:4096, 4096:0:4096 and 8192:0:1808. A chunk at 10000 lies
    // beyond the size, and 8192 with length 4096 has the wrong length.
    uint64_t nextFree = 0;
    for (const auto& chunk : header.chunks) {
        auto text = std::to_string(chunk.offset) + ":0:" + std::to_string(chunk.length);
        if (chunk.offset % PatchContentHeader::kChunkLength != 0 || chunk.offset >= header.size) {
            why = "patch chunk " + text + " lies off the grid or beyond the closing size";
            return false;
        }
        if (chunk.length != std::min(PatchContentHeader::kChunkLength, header.size - chunk.offset)) {
            why = "patch chunk " + text + " has the wrong length";
            return false;
        }
        // Offsets lie on the 4096 grid and lengths are at most 4096, so this refuses a repeated or
        // descending offset.
        if (chunk.offset < nextFree) {
            why = "patch chunk " + text + " is out of order";
            return false;
        }
        nextFree = chunk.offset + chunk.length;
    }
    return true;
}

}  // namespace

uint64_t PatchContentHeader::bodyLength() const {
    uint64_t length = 0;
    for (const auto& chunk : chunks) length += chunk.length;
    // With the chunks of the example, the last chunk ends at 10000, the closing size, so the body
    // is 10000 bytes. With only 0:0:4096, the body is 4096 plus the 8-byte closing block.
    bool closingInLastChunk =
        !chunks.empty() && chunks.back().offset + chunks.back().length == size;
    return closingInLastChunk ? length : length + kClosingBlock;
}

std::optional<PatchContentHeader> parsePatchHeader(std::istream& content, uint64_t contentLength,
                                            std::string& why) {
    PatchContentHeader header;
    if (!readLines(content, header, why) || !checkChunks(header, why)) return std::nullopt;
    uint64_t body = header.bodyLength();
    // The first test keeps the unsigned subtraction in the comparison from wrapping when the
    // content is shorter than its header.
    if (header.headerLength > contentLength || contentLength - header.headerLength != body) {
        why = "patch body of " + std::to_string(contentLength - header.headerLength) +
              " bytes where the header announces " + std::to_string(body);
        return std::nullopt;
    }
    return header;
}

std::optional<PatchContentHeader> readPatchHeader(const std::filesystem::path& patch, std::string& why) {
    std::error_code ec;
    // The error_code form reports a missing file in ec instead of throwing, and the same reason
    // covers a stream that will not open.
    auto total = std::filesystem::file_size(patch, ec);
    std::ifstream in(patch, std::ios::binary);
    if (ec || !in) {
        why = "patch content missing";
        return std::nullopt;
    }
    return parsePatchHeader(in, total, why);
}

bool splicePatch(const std::filesystem::path& previous, const std::filesystem::path& patch,
                 const std::filesystem::path& out, std::string& why) {
    auto header = readPatchHeader(patch, why);
    if (!header) return false;
    std::filesystem::copy_file(previous, out, std::filesystem::copy_options::overwrite_existing);
    int fd = ::open(out.c_str(), O_WRONLY);
    if (fd < 0) {
        why = "cannot open the rebuilt version";
        return false;
    }
    std::ifstream body(patch, std::ios::binary);
    // Chunk bytes start right after the header in header order, so reading on from here gives each
    // chunk in turn.
    body.seekg(static_cast<std::streamoff>(header->headerLength));
    std::string buffer;
    bool ok = true;
    for (const auto& chunk : header->chunks) {
        buffer.resize(chunk.length);
        ok = body.read(buffer.data(), static_cast<std::streamsize>(chunk.length)) &&
             ::pwrite(fd, buffer.data(), chunk.length, static_cast<off_t>(chunk.offset)) ==
                 static_cast<ssize_t>(chunk.length);
        if (!ok) break;
    }
    // Cuts a longer previous version, or extends a shorter one, to the closing size; the
    // descriptor is closed on every path past the open.
    ok = ok && ::ftruncate(fd, static_cast<off_t>(header->size)) == 0;
    ::close(fd);
    if (!ok) why = "cannot write the rebuilt version";
    return ok;
}

}  // namespace tavi
