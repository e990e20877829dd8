#include "PatchSplice.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

namespace tavi {

namespace {

// Generous bound on the header so that a broken count cannot make the server
// read a whole large content as header text.
constexpr uint64_t kMaxHeaderLines = 1 << 22;
constexpr uint64_t kMaxHeaderBytes = kMaxHeaderLines * 40;

bool readNumber(std::string_view text, uint64_t& out) {
    if (text.empty()) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

bool nextLine(std::string_view content, size_t& pos, std::string_view& line) {
    auto nl = content.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    line = content.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
}

bool parseChunkLine(std::string_view line, uint64_t& offset, uint64_t& kind, uint64_t& length) {
    auto first = line.find(':');
    auto second = line.find(':', first == std::string_view::npos ? first : first + 1);
    if (second == std::string_view::npos) return false;
    return readNumber(line.substr(0, first), offset) &&
           readNumber(line.substr(first + 1, second - first - 1), kind) &&
           readNumber(line.substr(second + 1), length);
}

}  // namespace

std::optional<PatchHeader> parsePatchHeader(std::string_view content, std::string& why) {
    size_t pos = 0;
    std::string_view line;
    uint64_t count = 0;
    if (!nextLine(content, pos, line) || !readNumber(line, count) || count == 0 ||
        count > kMaxHeaderLines) {
        why = "bad patch line count";
        return std::nullopt;
    }
    PatchHeader header;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t offset = 0, kind = 0, length = 0;
        if (!nextLine(content, pos, line) || !parseChunkLine(line, offset, kind, length)) {
            why = "bad patch header line";
            return std::nullopt;
        }
        bool closing = i + 1 == count;
        if (closing != (kind == 2) || (kind != 0 && kind != 2) || (closing && length != 0)) {
            why = "bad patch line kind";
            return std::nullopt;
        }
        if (closing) {
            header.size = offset;
        } else {
            header.chunks.push_back({offset, length});
        }
    }
    header.headerLength = pos;
    uint64_t body = 0;
    for (const auto& chunk : header.chunks) {
        if (chunk.length > header.size || chunk.offset > header.size - chunk.length) {
            why = "patch chunk beyond the closing size";
            return std::nullopt;
        }
        body += chunk.length;
    }
    if (header.headerLength + body > content.size()) {
        why = "patch body shorter than its chunks";
        return std::nullopt;
    }
    return header;
}

std::optional<PatchHeader> readPatchHeader(const std::filesystem::path& patch, std::string& why) {
    std::error_code ec;
    auto total = std::filesystem::file_size(patch, ec);
    if (ec) {
        why = "patch content missing";
        return std::nullopt;
    }
    std::ifstream in(patch, std::ios::binary);
    std::string head(std::min<uint64_t>(total, kMaxHeaderBytes), '\0');
    in.read(head.data(), head.size());
    auto header = parsePatchHeader(head, why);
    if (!header) return std::nullopt;
    uint64_t body = 0;
    for (const auto& chunk : header->chunks) body += chunk.length;
    if (header->headerLength + body > total) {
        why = "patch body shorter than its chunks";
        return std::nullopt;
    }
    return header;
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
    body.seekg(static_cast<std::streamoff>(header->headerLength));
    std::string buffer;
    bool ok = true;
    for (const auto& chunk : header->chunks) {
        buffer.resize(chunk.length);
        ok = body.read(buffer.data(), chunk.length) &&
             ::pwrite(fd, buffer.data(), chunk.length, chunk.offset) ==
                 static_cast<ssize_t>(chunk.length);
        if (!ok) break;
    }
    ok = ok && ::ftruncate(fd, static_cast<off_t>(header->size)) == 0;
    ::close(fd);
    if (!ok) why = "cannot write the rebuilt version";
    return ok;
}

}  // namespace tavi
