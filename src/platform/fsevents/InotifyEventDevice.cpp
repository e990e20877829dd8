/*
 * Watches every folder below the outermost roots with one inotify watch each, keeping two maps
 * (descriptor to path and path to descriptor) in step as folders are created, moved, deleted or
 * leave the scope. collect reads the queue and turns each event into a record through handle. It
 * pairs IN_MOVED_FROM with IN_MOVED_TO by cookie, waiting up to kMovePairWaitMs for the second
 * half; an unpaired move-out becomes a deletion and an unpaired move-in a creation. Running out of
 * watches emits a dropped record and ends the walk.
 */
#include "platform/fsevents/InotifyEventDevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "foundation/PathPrefix.h"
#include "foundation/QVRLog.h"

namespace tavi {

namespace {

// IN_ONLYDIR makes adding a watch fail for anything but a folder, IN_DONT_FOLLOW keeps a symbolic
// link from pulling in its target, and IN_EXCL_UNLINK stops events from files that are unlinked
// but still open.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

// The roots without those that lie inside another root.
std::vector<std::string> outermost(std::vector<std::string> roots) {
    // Sorting puts every path after any path that is its prefix, so one pass against the kept list
    // finds all nesting: {"/a/b", "/a", "/c"} keeps "/a" and "/c".
    std::sort(roots.begin(), roots.end());
    std::vector<std::string> kept;
    for (auto& root : roots) {
        const bool inside = std::any_of(kept.begin(), kept.end(), [&](const std::string& outer) {
            return pathHasPrefix(root, outer);
        });
        if (!inside) kept.push_back(std::move(root));
    }
    return kept;
}

bool isFolderEntry(int folderFd, const dirent& entry) {
    // d_type is used when the file system fills it in. DT_UNKNOWN falls back to fstatat without
    // following links, so a symbolic link to a folder is never descended into.
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat info;
    return fstatat(folderFd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(info.st_mode);
}

}  // namespace

std::unique_ptr<InotifyEventDevice> InotifyEventDevice::open(const Scope& scope, int* error) {
    // Nonblocking, so readOnce returns at once when the queue is empty.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return nullptr;
    }
    std::unique_ptr<InotifyEventDevice> device(new InotifyEventDevice(fd));
    // With both maps empty, this watches every outermost root and reports nothing for what already
    // exists.
    device->setScope(scope);
    return device;
}

InotifyEventDevice::InotifyEventDevice(int fd) : fd_(fd) {}

InotifyEventDevice::~InotifyEventDevice() {
    close(fd_);
}

void InotifyEventDevice::setScope(const Scope& scope) {
    replaceScope(scope);
    std::vector<std::string> leaving;
    // Paths are gathered first because unwatchTree erases from watchOfPath_, which would break
    // this loop.
    for (const auto& [path, wd] : watchOfPath_) {
        if (!inScope(path)) leaving.push_back(path);
    }
    for (const auto& path : leaving) unwatchTree(path);
    // Only roots not yet watched are added, so existing watches survive a new scope.
    watchRoots();
}

void InotifyEventDevice::watchRoots() {
    for (const auto& root : outermost(scope().roots)) {
        if (!watchOfPath_.count(root)) watchTree(root, false);
    }
}

void InotifyEventDevice::watchTree(const std::string& folder, bool reportContents) {
    // Depth-first with an explicit stack, so deep trees do not grow the call stack.
    std::vector<std::string> toVisit{folder};
    while (!toVisit.empty()) {
        const std::string current = std::move(toVisit.back());
        toVisit.pop_back();
        if (isSkipped(current)) continue;
        // Watched before listing, so nothing made meanwhile falls between the two.
        if (!addWatch(current)) {
            // Out of watches or kernel memory ends the whole walk: addWatch has already emitted
            // the dropped record, and further attempts would fail the same way. Other errors, such
            // as a folder that is gone or unreadable, skip only that folder.
            if (errno == ENOSPC || errno == ENOMEM) return;
            continue;
        }
        const int folderFd = ::open(current.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folderFd < 0) continue;
        DIR* listing = fdopendir(folderFd);
        if (!listing) {
            close(folderFd);
            continue;
        }
        while (const dirent* entry = readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = pathInFolder(current, name);
            const bool isFolder = isFolderEntry(folderFd, *entry);
            if (isFolder) toVisit.push_back(path);
            // Contents are reported only for a folder just created, whose entries may have been
            // made before its watch existed; roots and folders moved in pass false.
            if (reportContents && !isSkipped(path)) {
                emit(changeRecord(isFolder ? kFileSystemEventFolderCreated
                                           : kFileSystemEventCreated,
                                  path, isFolder));
            }
        }
        closedir(listing);
    }
}

bool InotifyEventDevice::addWatch(const std::string& folder) {
    const int wd = inotify_add_watch(fd_, folder.c_str(), kWatchMask);
    if (wd < 0) {
        if (errno == ENOSPC || errno == ENOMEM) {
            // errno is saved across logging and emitDropped because watchTree reads it after this
            // returns to decide whether to stop.
            const int error = errno;
            QVRLogWarning("Cannot watch %s: no inotify watches left", QVRLogName(folder).c_str());
            emitDropped();
            errno = error;
        }
        return false;
    }
    // A folder that replaced another at the same path has a new watch: drop the stale name.
    if (const auto old = watchOfPath_.find(folder); old != watchOfPath_.end() && old->second != wd) {
        pathOfWatch_.erase(old->second);
    }
    if (const auto previous = pathOfWatch_.find(wd); previous != pathOfWatch_.end()) {
        watchOfPath_.erase(previous->second);
    }
    pathOfWatch_[wd] = folder;
    watchOfPath_[folder] = wd;
    return true;
}

void InotifyEventDevice::forgetWatch(int wd) {
    const auto found = pathOfWatch_.find(wd);
    if (found == pathOfWatch_.end()) return;
    // The path entry is removed only if it still names this descriptor, since a newer watch may
    // have taken the path over.
    if (const auto named = watchOfPath_.find(found->second);
        named != watchOfPath_.end() && named->second == wd) {
        watchOfPath_.erase(named);
    }
    pathOfWatch_.erase(found);
}

void InotifyEventDevice::unwatchTree(const std::string& folder) {
    std::vector<int> doomed;
    for (auto it = watchOfPath_.lower_bound(folder);
         it != watchOfPath_.end() && it->first.starts_with(folder); ++it) {
        if (pathHasPrefix(it->first, folder)) doomed.push_back(it->second);
    }
    for (int wd : doomed) {
        inotify_rm_watch(fd_, wd);
        forgetWatch(wd);
    }
}

void InotifyEventDevice::moveWatches(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moving;
    for (auto it = watchOfPath_.lower_bound(from);
         it != watchOfPath_.end() && it->first.starts_with(from); ++it) {
        if (pathHasPrefix(it->first, from)) moving.emplace_back(it->first, it->second);
    }
    // Every old key is erased before any new one is written, so a new path equal to another
    // entry's old path is not erased afterwards.
    for (const auto& [path, wd] : moving) watchOfPath_.erase(path);
    for (const auto& [path, wd] : moving) {
        // Each path keeps its tail: moving "/a/b" to "/x" turns "/a/b/c" into "/x/c".
        const std::string moved = to + path.substr(from.size());
        pathOfWatch_[wd] = moved;
        watchOfPath_[moved] = wd;
    }
}

void InotifyEventDevice::collect() {
    readOnce();
    pollfd wait{fd_, POLLIN, 0};
    // After one read, reading continues while a move-out waits for its pair and more events arrive
    // within kMovePairWaitMs. A move still unpaired after that becomes a deletion.
    while (pendingMove_ && poll(&wait, 1, kMovePairWaitMs) > 0 && readOnce()) {
    }
    flushPendingMove();
}

bool InotifyEventDevice::readOnce() {
    alignas(inotify_event) char buffer[65536];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    // 0 or an error (EAGAIN when the queue is empty) ends the read, and false tells collect to
    // stop waiting.
    if (got <= 0) return false;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // Each event is its header plus len name bytes, so the offset advances by both.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
            flushPendingMove();
            emitDropped();
            continue;
        }
        const auto watched = pathOfWatch_.find(event->wd);
        // Events for a watch already forgotten are dropped.
        if (watched == pathOfWatch_.end()) continue;
        // A copy: handling the event may rename or drop the watch.
        const std::string folder = watched->second;
        handle(*event, folder);
    }
    return true;
}

void InotifyEventDevice::handle(const inotify_event& event, const std::string& folder) {
    if (event.mask & (IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) {
        handleSelfEvent(event);
        return;
    }
    const std::string path = pathInFolder(folder, event.len ? event.name : "");
    const bool isDirectory = (event.mask & IN_ISDIR) != 0;
    // A move-in carrying the waiting move-out's cookie completes a rename. Any other event first
    // turns the waiting move-out into a deletion, so records keep the kernel's order.
    if ((event.mask & IN_MOVED_TO) && pendingMove_ && pendingMove_->cookie == event.cookie) {
        completeMove(path, isDirectory);
        return;
    }
    flushPendingMove();
    if (event.mask & IN_MOVED_FROM) {
        // Held before the scope check because a rename passes when either of its paths is in
        // scope.
        pendingMove_ = PendingMove{event.cookie, path, isDirectory};
        return;
    }
    if (!inScope(path)) return;
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        emitChange(isDirectory ? kFileSystemEventFolderCreated : kFileSystemEventCreated, path,
                   isDirectory);
        // A folder moved in gets watches but no records for its contents.
        if (isDirectory) watchTree(path, (event.mask & IN_CREATE) != 0);
    } else if (event.mask & IN_DELETE) {
        emitChange(kFileSystemEventDeleted, path, isDirectory);
    } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
        emitChange(kFileSystemEventContentChanged, path, isDirectory);
    } else if (event.mask & IN_ATTRIB) {
        emitChange(kFileSystemEventAttributesChanged, path, isDirectory);
    }
}

// Events about a watched folder itself. Its parent reports a folder deleted or moved, except for
// a root, whose parent is not watched: then what the watches describe is lost.
void InotifyEventDevice::handleSelfEvent(const inotify_event& event) {
    if (event.mask & IN_IGNORED) {
        forgetWatch(event.wd);
        return;
    }
    const auto watched = pathOfWatch_.find(event.wd);
    const auto& roots = scope().roots;
    const bool isRoot = std::find(roots.begin(), roots.end(), watched->second) != roots.end();
    // An unmount, or an event on a root, means the watches no longer describe the tree, so a
    // dropped record is sent. Other folders' own events are left to their parent's IN_DELETE or
    // IN_MOVED_FROM.
    if ((event.mask & IN_UNMOUNT) || isRoot) {
        flushPendingMove();
        QVRLogWarning("Lost the watch of %s", QVRLogName(watched->second).c_str());
        emitDropped();
        if (event.mask & IN_MOVE_SELF) unwatchTree(watched->second);
    }
}

void InotifyEventDevice::completeMove(const std::string& to, bool isDirectory) {
    const std::string from = std::move(pendingMove_->path);
    pendingMove_.reset();
    // A folder moved within the scope keeps its watches under the new paths; a folder moved out of
    // it loses them.
    if (isDirectory) {
        if (inScope(to)) {
            moveWatches(from, to);
        } else {
            unwatchTree(from);
        }
    }
    if (inScope(from) || inScope(to)) {
        emit(changeRecord(kFileSystemEventRenamed, from, isDirectory, to));
    }
}

void InotifyEventDevice::flushPendingMove() {
    if (!pendingMove_) return;
    const PendingMove move = std::move(*pendingMove_);
    pendingMove_.reset();
    // A folder moved out of sight loses its watches, since its paths no longer hold. It is
    // reported deleted only when its old path was in scope.
    if (move.isDirectory) unwatchTree(move.path);
    if (inScope(move.path)) emitChange(kFileSystemEventDeleted, move.path, move.isDirectory);
}

void InotifyEventDevice::emitChange(int32_t type, const std::string& path, bool isDirectory) {
    emit(changeRecord(type, path, isDirectory));
}

}  // namespace tavi
