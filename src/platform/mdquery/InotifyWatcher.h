#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace tavi {

// Watches folders with inotify, one watch per folder however many users want it, and turns the
// kernel's records into changed paths. Watches follow no symbolic link but one asked for. Used
// by one thread.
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
    // Watches the folder for `users` more users; `throughLink`: the path is a symbolic link to
    // the folder (a search scope), followed. False when it cannot be watched (the watch limit,
    // or it went): changes there will be missed.
    bool watchDirectory(const std::string& path, int users = 1, bool throughLink = false);
    // One user less; the watch goes with its last user.
    void releaseDirectory(const std::string& path);
    // Drops the watches of the folder and of everything below it.
    void unwatchTree(const std::string& path);
    void unwatchAll();
    // What has arrived, without waiting; `overflowed` is set when the kernel dropped events.
    std::vector<Event> readEvents(bool& overflowed);

  private:
    void forget(int wd);

    int fd_;
    std::unordered_map<int, std::string> pathOfWatch_;
    std::unordered_map<std::string, int> watchOfPath_;
    std::unordered_map<int, int> usersOfWatch_;
};

}  // namespace tavi
