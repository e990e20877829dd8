/*
 * Keeps one inotify descriptor, opened non-blocking at construction, and two maps that mirror each
 * other: watch descriptor to path and path to watch descriptor. watchDirectory registers a folder
 * and keeps the two maps one-to-one. unwatchDirectory, unwatchAll and the kernel's IN_IGNORED
 * records remove entries, the first and last through forget. readEvents drains every record
 * already queued and turns each into an Event whose path joins the watched folder with the
 * record's name.
 */
#include "platform/mdquery/InotifyWatcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/mdquery/PathUtilities.h"

namespace tavi {

namespace {

// IN_ONLYDIR makes adding a watch fail on anything but a folder, and IN_EXCL_UNLINK stops events
// for children once they are unlinked.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

// inotify_init1 gives -1 on failure; fd_ then stays -1, so fd() reports it and watchDirectory
// refuses every path.
InotifyWatcher::InotifyWatcher() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

InotifyWatcher::~InotifyWatcher() {
    if (fd_ >= 0) close(fd_);
}

bool InotifyWatcher::watchDirectory(const std::string& path, bool throughLink) {
    if (fd_ < 0) return false;
    // A trailing slash has the link followed despite IN_DONT_FOLLOW.
    const std::string watched = throughLink ? path + "/" : path;
    // The kernel returns the descriptor it already has when the same folder is watched again on
    // this descriptor, so wd may already be in the maps under another path.
    const int wd = inotify_add_watch(fd_, watched.c_str(), kWatchMask);
    if (wd < 0) return false;
    // A folder that replaced another at the same path gets a new watch; drop the stale name.
    if (const auto old = watchOfPath_.find(path); old != watchOfPath_.end() && old->second != wd) {
        pathOfWatch_.erase(old->second);
    }
    // Keeps each wd with a single path: if "/a/x" had wd 5 and "/a/y" reaches the same folder and
    // also gets 5, "/a/x" is dropped and 5 now names "/a/y".
    if (const auto previous = pathOfWatch_.find(wd); previous != pathOfWatch_.end()) {
        watchOfPath_.erase(previous->second);
    }
    pathOfWatch_[wd] = path;
    watchOfPath_[path] = wd;
    return true;
}

void InotifyWatcher::unwatchDirectory(const std::string& path) {
    const auto found = watchOfPath_.find(path);
    if (found == watchOfPath_.end()) return;
    const int wd = found->second;
    // The kernel later queues IN_IGNORED for this wd; readEvents drops it because forget has
    // already removed the wd.
    inotify_rm_watch(fd_, wd);
    forget(wd);
}

void InotifyWatcher::forget(int wd) {
    const auto found = pathOfWatch_.find(wd);
    if (found == pathOfWatch_.end()) return;
    watchOfPath_.erase(found->second);
    pathOfWatch_.erase(found);
}

void InotifyWatcher::unwatchAll() {
    // IN_IGNORED records that follow these removals find no path and are dropped.
    for (const auto& [wd, path] : pathOfWatch_) inotify_rm_watch(fd_, wd);
    pathOfWatch_.clear();
    watchOfPath_.clear();
}

std::vector<InotifyWatcher::Event> InotifyWatcher::readEvents(bool& overflowed) {
    std::vector<Event> events;
    // Aligned so records can be read in place from the buffer.
    alignas(inotify_event) char buffer[65536];
    for (;;) {
        // The descriptor is non-blocking, so once the queue is empty read fails with EAGAIN and
        // the loop ends; the call never waits.
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got <= 0) break;
        // Each record is the fixed header followed by `len` bytes of padded name: a 16-byte header
        // with len 16 puts the next record 32 bytes on.
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* record = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + record->len);
            // The overflow record belongs to no watch; it is reported through the flag only.
            if (record->mask & IN_Q_OVERFLOW) {
                overflowed = true;
                continue;
            }
            const auto watched = pathOfWatch_.find(record->wd);
            // Records for watches already forgotten are dropped.
            if (watched == pathOfWatch_.end()) continue;
            // Arrives when the watch ends, by inotify_rm_watch or because the folder itself went;
            // the maps must lose it.
            if (record->mask & IN_IGNORED) {
                forget(record->wd);
                continue;
            }
            Event event;
            event.isDirectory = (record->mask & IN_ISDIR) != 0;
            if (record->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                // Only a search scope itself needs this; other folders are reported by their
                // parent as well, which is harmless.
                event.path = watched->second;
                event.isDirectory = true;
                event.gone = true;
            } else {
                event.path = joinPath(watched->second, record->name);
                // A change of content or attributes sets neither flag.
                event.gone = (record->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
                event.appeared = (record->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
            }
            events.push_back(std::move(event));
        }
    }
    return events;
}

}  // namespace tavi
