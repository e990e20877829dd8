/*
 * Turns a buffer of packed event records into WatcherEvents and hands on those that pass its
 * filters. parse walks the buffer one record at a time: an 8-byte header, then kind/length/value
 * arguments until the terminator. passesFilter judges ordinary events and concernsIncluded judges
 * lost-events events. The parser keeps only its prefix lists and kinds, so one instance can parse
 * any number of buffers.
 */
#include "backup/WatcherRecordParser.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "foundation/PathPrefix.h"
#include "foundation/QVRLog.h"

namespace tavi {

namespace {

// The file-type bits of a POSIX mode, as S_IFMT, S_IFREG and S_IFDIR.
constexpr uint32_t kFileTypeBits = 0xF000;
constexpr uint32_t kRegularFile = 0x8000;
constexpr uint32_t kFolder = 0x4000;
// Type and process id.
constexpr size_t kRecordHeaderBytes = 8;

bool isAcceptedType(int32_t type) {
    return (type >= -1 && type <= 10) || type == kFileSystemEventsDropped;
}

// Reads a T at `at` when it lies wholly inside the buffer.
template <typename T>
bool readAt(const uint8_t* data, size_t size, size_t at, T& out) {
    // Testing at > size first keeps size - at from wrapping; with size 10 and at 8, a 4-byte T
    // fails since 2 < 4.
    if (at > size || size - at < sizeof(T)) return false;
    std::memcpy(&out, data + at, sizeof(T));
    return true;
}

// strnlen stops at the first NUL or at length, so an argument without a NUL is cut at its length.
std::string pathArgument(const uint8_t* argument, size_t length) {
    const auto* text = reinterpret_cast<const char*>(argument);
    return std::string(text, strnlen(text, length));
}

void logCutShort(size_t at, size_t size) {
    QVRLogWarning("Filesystem event record cut short at byte %zu of %zu", at, size);
}

}  // namespace

bool arrayHasStringPrefixingString(const std::vector<std::string>& prefixes,
                                   std::string_view path) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return pathHasPrefix(path, prefix); });
}

WatcherRecordParser::WatcherRecordParser(std::vector<std::string> include,
                                         std::vector<std::string> exclude, Kinds kinds)
    : include_(std::move(include)), exclude_(std::move(exclude)), kinds_(kinds) {}

// Events lost about one folder matter to an include prefix above or below it.
bool WatcherRecordParser::concernsIncluded(const std::optional<std::string>& lostAbout) const {
    // A lost-events event naming no folder counts as touching everything; with include "/a/b", a
    // lost folder "/a" above it and "/a/b/c" below it both count.
    return !lostAbout || std::any_of(include_.begin(), include_.end(), [&](const std::string& prefix) {
               return pathHasPrefix(*lostAbout, prefix) || pathHasPrefix(prefix, *lostAbout);
           });
}

bool WatcherRecordParser::passesFilter(const std::optional<std::string>& path) const {
    return path && arrayHasStringPrefixingString(include_, *path) &&
           !arrayHasStringPrefixingString(exclude_, *path);
}

void WatcherRecordParser::parse(const uint8_t* data, size_t size,
                                const std::function<void(WatcherEvent)>& pass) const {
    size_t at = 0;
    while (at < size) {
        WatcherEvent event;
        // Only the 4-byte type is read, but the size check makes sure the process id's bytes are
        // there too.
        if (!readAt(data, size, at, event.type) || size - at < kRecordHeaderBytes) {
            logCutShort(at, size);
            return;
        }
        at += kRecordHeaderBytes;
        const bool accepted = isAcceptedType(event.type);
        if (!accepted) QVRLogWarning("Unknown filesystem event: %x", event.type);
        std::optional<uint32_t> fileType;
        int arguments = 0;
        for (;;) {
            uint16_t kind;
            if (!readAt(data, size, at, kind)) {
                logCutShort(at, size);
                return;
            }
            if (kind == kFileSystemEventTerminator) {
                at += sizeof kind;
                break;
            }
            uint16_t length;
            // The 4 bytes are the kind and length fields; the readAt above proved at + 4 <= size,
            // so size - at - 4 cannot wrap.
            if (!readAt(data, size, at + sizeof kind, length) || size - at - 4 < length) {
                logCutShort(at, size);
                return;
            }
            const uint8_t* argument = data + at + 4;
            // The cursor moves past the argument before it is judged, so skipped arguments still
            // consume their bytes.
            at += 4 + length;
            // Past the last argument that counts, the record is only skipped to its end.
            if (!accepted || ++arguments > kMaxArguments) continue;
            if (kind == kFileSystemEventArgumentPath) {
                event.src = pathArgument(argument, length);
            } else if (kind == kFileSystemEventArgumentSecondPath) {
                (event.src ? event.dst : event.src) = pathArgument(argument, length);
            } else if (kind == kFileSystemEventArgumentMode && length >= sizeof(uint32_t)) {
                uint32_t mode;
                std::memcpy(&mode, argument, sizeof mode);
                fileType = mode & kFileTypeBits;
            }
        }
        if (!accepted) continue;
        if (event.type == kFileSystemEventsDropped) {
            if (!concernsIncluded(event.src)) continue;
        } else {
            // A record with no mode argument leaves fileType empty, which matches neither type, so
            // it is dropped here; under Kinds::All it passes with is_dir false.
            if (kinds_ == Kinds::FilesAndFolders && fileType != kRegularFile && fileType != kFolder)
                continue;
            event.is_dir = fileType == kFolder;
            // A rename out of an excluded folder into the selection still passes on its dst.
            if (!passesFilter(event.src) && !passesFilter(event.dst)) continue;
        }
        pass(std::move(event));
    }
}

}  // namespace tavi
