#pragma once

#include <sys/fanotify.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <array>

#include "platform/fsevents/FileSystemEventDevice.h"
#include "platform/fsevents/MountTable.h"

namespace tavi {

// The device for a process running as root: fanotify marks every file system that holds a
// root (the one a root lies on and every mount below a root, not pseudo file systems or mounts
// in skipped folders), and marks again when the mount table changes. Events name the folder by
// its file handle and the item by its name; the folder's path comes from open_by_handle_at and
// is kept in a cache until a folder is renamed or deleted. A mark sees the whole file system, so
// changes outside the roots are dropped here, cheaply, before any record is made. Nothing waits
// for this process: only notification events are asked for.
//
// How fanotify's events become records:
//   FAN_CREATE           created (0), or folder created (7) with FAN_ONDIR
//   FAN_MODIFY, FAN_CLOSE_WRITE
//                        content changed (4): every write, so a file its writer keeps open is
//                        reported too; the kernel merges a file's writes while they wait unread
//   FAN_ATTRIB           attributes changed (2)
//   FAN_DELETE           deleted (1); merged with FAN_CREATE, the item's existence decides
//   FAN_RENAME           renamed (3), one event with the old and the new path; when only one
//                        side can be named, deleted (1) or created (0 or 7)
//   FAN_Q_OVERFLOW       events dropped (999)
//   a file system that cannot be marked, a folder above a root renamed
//                        events dropped (999) naming the mount point or the folder's old path
// Access, open and close without writing are not asked for. The mode is read from the path
// (lstat) when the record is made; a deleted item is a folder or a regular file as FAN_ONDIR
// says.
class FanotifyEventDevice : public FileSystemEventDevice {
  public:
    static constexpr uint64_t kEventMask =
        FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_ONDIR;
    // Folder paths kept at most; the cache starts afresh when full.
    static constexpr size_t kMaxCachedFolders = 65536;

    // nullptr, with the errno value in `error`, when fanotify cannot start or no file system
    // of the scope can be marked.
    static std::unique_ptr<FanotifyEventDevice> open(const Scope& scope, int* error);
    ~FanotifyEventDevice() override;

    const char* name() const override { return "fanotify"; }
    std::vector<pollfd> pollDescriptors() const override {
        return {{fd_, POLLIN, 0}, {mountsFd_, POLLPRI, 0}};
    }
    void setScope(const Scope& scope) override;
    bool marksFileSystems() const override { return true; }
    // Of each marked file system, the mount its events' paths are found through.
    std::vector<int> mountsSeenWhole() const override;

  private:
    using FileSystemId = std::array<int, 2>;
    struct Marking {
        int marked = 0;
        int failed = 0;
        int firstError = 0;
    };

    FanotifyEventDevice(int fd, int mountsFd);

    void noteReady(const std::vector<pollfd>& ready) override;
    void collect() override;
    Marking markFileSystems();
    std::vector<MountTable::Mount> mountsHoldingRoots();
    // `record` is the event's bytes in the read buffer (its info headers follow `event`).
    void handleEvent(const fanotify_event_metadata& event, const uint8_t* record);
    // Whether `folder` lies above a root.
    bool holdsRoot(std::string_view folder) const;
    // The full path the info record of `length` bytes at `bytes` names, or nothing when its
    // folder cannot be found.
    std::optional<std::string> pathOfInfo(const uint8_t* bytes, size_t length);
    std::optional<std::string> folderPath(const FileSystemId& fileSystem, const uint8_t* handle,
                                          size_t handleLength);
    std::optional<std::string> openFolderByHandle(const FileSystemId& fileSystem,
                                                  const uint8_t* handle, size_t handleLength);
    void emitForEvent(uint64_t mask, const std::string& path, int32_t processId);
    void emitForRename(const std::optional<std::string>& from, const std::optional<std::string>& to,
                       bool isDirectory, int32_t processId);

    const int fd_;
    const int mountsFd_;
    bool mountTableChanged_ = false;
    // Where each marked file system is mounted, preferring a mount of its whole tree.
    std::map<FileSystemId, MountTable::Mount> mountOfFileSystem_;
    // Mounts already marked or reported as unmarkable.
    std::set<int> handledMounts_;
    // File-system id and handle bytes -> folder path ("" when it cannot be found).
    std::unordered_map<std::string, std::string> folderCache_;
};

}  // namespace tavi
