/*
 * Serializes one FileSystemEventRecord into the packed byte form its header describes. Fixed-size
 * values are appended with memcpy in host byte order, so the output needs no alignment. Both paths
 * are checked before anything is written, so a refusal leaves `out` untouched.
 */
#include "platform/fsevents/FileSystemEventRecord.h"

#include <cstring>
#include <limits>

namespace tavi {

namespace {

template <typename T>
void appendValue(std::vector<uint8_t>& out, T value) {
    const size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

void appendArgument(std::vector<uint8_t>& out, uint16_t kind, const void* data, size_t length) {
    appendValue(out, kind);
    // The length is cut to 16 bits, which is why appendTo checks both paths beforehand; the mode
    // is always 4 bytes.
    appendValue(out, static_cast<uint16_t>(length));
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + length);
}

// With its NUL, a 65534-character path takes 65535 bytes, the largest length that fits, while a
// 65535-character path is refused.
bool fitsArgument(const std::optional<std::string>& path) {
    // The NUL counts in the length.
    return !path || path->size() < std::numeric_limits<uint16_t>::max();
}

}  // namespace

bool FileSystemEventRecord::appendTo(std::vector<uint8_t>& out) const {
    if (!fitsArgument(path) || !fitsArgument(secondPath)) return false;
    appendValue(out, type);
    appendValue(out, processId);
    if (path) appendArgument(out, kFileSystemEventArgumentPath, path->c_str(), path->size() + 1);
    if (secondPath) {
        appendArgument(out, kFileSystemEventArgumentSecondPath, secondPath->c_str(),
                       secondPath->size() + 1);
    }
    // The mode is written only when set, so a dropped-events record carries none.
    if (mode) appendArgument(out, kFileSystemEventArgumentMode, &*mode, sizeof *mode);
    appendValue(out, kFileSystemEventTerminator);
    return true;
}

}  // namespace tavi
