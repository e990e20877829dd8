#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavi {

// Watches folders with inotify, one watch per folder, and turns the kernel's records into changed
// paths. Watches follow no symbolic link but one asked for. Used by one thread.
class InotifyWatcher {
  public:
    struct Event {
        std::string path;
        bool isDirectory = false;
        // Deleted or moved away; otherwise created, moved in or changed.
        bool gone = false;
        // Created or moved in.
        bool appeared = false;
    };

    InotifyWatcher();
    ~InotifyWatcher();
    InotifyWatcher(const InotifyWatcher&) = delete;
    InotifyWatcher& operator=(const InotifyWatcher&) = delete;

    // -1 when inotify is not available.
    int fd() const { return fd_; }
    // `throughLink`: the path is a symbolic link to the folder (a search scope), followed. False
    // when the folder cannot be watched (the watch limit, or it went): changes there will be
    // missed.
    bool watchDirectory(const std::string& path, bool throughLink = false);
    void unwatchDirectory(const std::string& path);
    void unwatchAll();
    size_t watchCount() const { return pathOfWatch_.size(); }
    // What has arrived, without waiting; `overflowed` is set when the kernel dropped events.
    std::vector<Event> readEvents(bool& overflowed);

  private:
    void forget(int wd);

    int fd_;
    std::unordered_map<int, std::string> pathOfWatch_;
    std::unordered_map<std::string, int> watchOfPath_;
};

}  // namespace tavi
