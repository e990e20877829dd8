/*
 * Converts between the colon-separated eight-field version line and PatchLine. parse splits on
 * colons and requires each numeric field to be consumed whole. format writes the fields back in
 * the same order, so a parsed line formats to the same text when its numbers carry no leading
 * zeros.
 */
#include "PatchLine.h"

#include <charconv>

#include "Digest.h"
#include "KorvelLines.h"

namespace tavi {

namespace {

template <typename T>
bool parseNumber(const std::string& text, T& out, int base = 10) {
    if (text.empty()) return false;
    // Trailing text such as "12x" leaves ptr short of the end and is refused; from_chars itself
    // refuses a leading space, a plus sign, or a minus sign for unsigned types.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::optional<PatchLine> PatchLine::parse(std::string_view text) {
    auto f = splitAt(text, ':');
    if (f.size() != 8) return std::nullopt;
    PatchLine line;
    int64_t ctime = 0;
    if (!parseNumber(f[0], line.btime) || !parseNumber(f[1], line.mtime) ||
        !parseNumber(f[2], ctime) || !parseNumber(f[3], line.fileSize) ||
        !parseNumber(f[4], line.compressedSize) || !isLowerHex(f[5], 40) ||
        !parseNumber(f[6], line.patchSize) || !parseNumber(f[7], line.attributes, 8)) {
        return std::nullopt;
    }
    if (line.fileSize < -1 || line.patchSize < 0) return std::nullopt;
    // ctime was only checked to be a number; the text is kept so that format repeats it unchanged.
    line.ctime = f[2];
    line.hash = f[5];
    return line;
}

std::string PatchLine::octal(uint32_t value) {
    char text[12];
    auto end = std::to_chars(text, text + sizeof text, value, 8).ptr;
    return std::string(text, end);
}

std::string PatchLine::format() const {
    return std::to_string(btime) + ":" + std::to_string(mtime) + ":" + ctime + ":" +
           std::to_string(fileSize) + ":" + std::to_string(compressedSize) + ":" + hash + ":" +
           std::to_string(patchSize) + ":" + octal(attributes);
}

}  // namespace tavi
