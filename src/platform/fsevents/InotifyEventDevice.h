#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/fsevents/FileSystemEventDevice.h"

namespace tavi {

// The device for processes that are not root: one inotify watch on every folder at or below the
// roots (never through a symbolic link, never into a skipped folder), added as folders appear.
//
// How inotify's events become records:
//   IN_CREATE            created (0), or folder created (7): the new folder is watched and
//                        everything already inside it is reported as created, so a file made
//                        before the watch existed is not missed
//   IN_MODIFY, IN_CLOSE_WRITE
//                        content changed (4): every write, so a file its writer keeps open is
//                        reported too; the kernel merges a write with the one queued just before
//                        it when both are the same file's
//   IN_ATTRIB            attributes changed (2)
//   IN_DELETE            deleted (1)
//   IN_MOVED_FROM + IN_MOVED_TO with the same cookie
//                        renamed (3), old path then new path; a folder's watches move with it
//   IN_MOVED_FROM alone  deleted (1): moved out of the watched folders
//   IN_MOVED_TO alone    created (0 or 7): moved in; a folder is watched but its contents are
//                        not listed (the folder's record stands for them)
//   IN_Q_OVERFLOW, a watch that cannot be added (the watch limit), a root moved or deleted,
//   a watched file system unmounted
//                        events dropped (999)
// Access, open and close without writing are not watched. The mode is read from the path
// (lstat) when the record is made; a deleted item is a folder or a regular file as the kernel's
// folder flag says.
class InotifyEventDevice : public FileSystemEventDevice {
  public:
    // How long a lone IN_MOVED_FROM waits for its IN_MOVED_TO: the kernel queues both within
    // one rename, but a read may fall between them.
    static constexpr int kMovePairWaitMs = 20;

    static std::unique_ptr<InotifyEventDevice> open(const Scope& scope, int* error);
    ~InotifyEventDevice() override;

    const char* name() const override { return "inotify"; }
    std::vector<pollfd> pollDescriptors() const override { return {{fd_, POLLIN, 0}}; }
    void setScope(const Scope& scope) override;

  private:
    struct PendingMove {
        uint32_t cookie;
        std::string path;
        bool isDirectory;
    };

    explicit InotifyEventDevice(int fd);

    void collect() override;
    bool readOnce();
    void handle(const inotify_event& event, const std::string& folder);
    void handleSelfEvent(const inotify_event& event);
    void completeMove(const std::string& to, bool isDirectory);
    void flushPendingMove();
    void emitChange(int32_t type, const std::string& path, bool isDirectory);

    void watchRoots();
    // Watches `folder` and every folder below it; with `reportContents` each item found is
    // reported as created.
    void watchTree(const std::string& folder, bool reportContents);
    bool addWatch(const std::string& folder);
    void unwatchTree(const std::string& folder);
    void moveWatches(const std::string& from, const std::string& to);
    void forgetWatch(int wd);

    const int fd_;
    std::unordered_map<int, std::string> pathOfWatch_;
    std::map<std::string, int> watchOfPath_;
    std::optional<PendingMove> pendingMove_;
};

}  // namespace tavi
