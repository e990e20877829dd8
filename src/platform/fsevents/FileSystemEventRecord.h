#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavi {

// The event types of the records. The watcher treats 1 as a deletion, 3 as a rename (first path
// the old one, second path the new one) and 999 as lost events (with a path: those about that
// folder only); every other type is a change.
// How the kernel's events map to them is written down in the two devices.
inline constexpr int32_t kFileSystemEventCreated = 0;
inline constexpr int32_t kFileSystemEventDeleted = 1;
inline constexpr int32_t kFileSystemEventAttributesChanged = 2;
inline constexpr int32_t kFileSystemEventRenamed = 3;
inline constexpr int32_t kFileSystemEventContentChanged = 4;
inline constexpr int32_t kFileSystemEventFolderCreated = 7;
inline constexpr int32_t kFileSystemEventsDropped = 999;

// Argument kinds and the terminator of a record.
inline constexpr uint16_t kFileSystemEventArgumentPath = 1;
inline constexpr uint16_t kFileSystemEventArgumentSecondPath = 2;
inline constexpr uint16_t kFileSystemEventArgumentMode = 10;
inline constexpr uint16_t kFileSystemEventTerminator = 0xB33F;

// One event as the devices hand it out. Its packed form, in the machine's byte order:
//   int32 type, int32 process id,
//   arguments, each: uint16 kind, uint16 length n, n bytes (paths NUL-terminated; the mode as
//   a uint32 whose type bits 0xF000 are 0x8000 for a regular file and 0x4000 for a folder),
//   uint16 terminator 0xB33F (no length).
struct FileSystemEventRecord {
    int32_t type = kFileSystemEventsDropped;
    int32_t processId = 0;
    std::optional<std::string> path;
    std::optional<std::string> secondPath;
    std::optional<uint32_t> mode;

    // Appends the packed form; false, appending nothing, when a path does not fit an argument's
    // 16-bit length.
    bool appendTo(std::vector<uint8_t>& out) const;
};

}  // namespace tavi
