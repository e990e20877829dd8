/*
 * Picks a backend for a scope and implements the half that every device shares: a queue of packed
 * records that subclasses fill through emit, emitDropped and changeRecord, and that read hands out
 * whole. Records lie back to back in pending_, with their lengths in recordSizes_. read copies
 * from the front and advances pendingStart_, and it clears the buffer only once every record has
 * gone, so the offsets stay valid between calls. The scope checks for roots and skipped folders go
 * through pathHasPrefix.
 */
#include "platform/fsevents/FileSystemEventDevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "foundation/PathPrefix.h"
#include "foundation/QVRLog.h"
#include "platform/fsevents/FanotifyEventDevice.h"
#include "platform/fsevents/InotifyEventDevice.h"

namespace tavi {

std::unique_ptr<FileSystemEventDevice> FileSystemEventDevice::open(const Scope& scope, int* error,
                                                                   Backend backend) {
    // Automatic tries fanotify only when the effective user id is 0. An explicit Fanotify request
    // returns its nullptr instead of falling back, while Automatic logs and goes on to inotify,
    // whose errno then replaces fanotify's in `error` if it fails too.
    if (backend == Backend::Fanotify || (backend == Backend::Automatic && geteuid() == 0)) {
        auto device = FanotifyEventDevice::open(scope, error);
        if (device || backend == Backend::Fanotify) return device;
        QVRLogWarning("Cannot watch with fanotify (errno %d), watching folders with inotify",
                      error ? *error : 0);
    }
    return InotifyEventDevice::open(scope, error);
}

// EMFILE from inotify_init is either the process's own descriptor limit or the user's
// inotify instances; a descriptor the process can still open rules out the first.
std::string FileSystemEventDevice::inotifyFailure(int error) {
    // Only EMFILE gets the probe. Any other error, or a probe that also fails because the process
    // itself is out of descriptors, is reported as strerror with the errno.
    const int probe = error == EMFILE ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    if (probe < 0) {
        return std::string("inotify cannot start: ") + strerror(error) + " (errno " +
               std::to_string(error) + ")";
    }
    close(probe);
    long instances = 0;
    // If the file cannot be read, instances stays 0 and the suggestion falls to the floor of 128;
    // otherwise it is twice the current limit, e.g. 128 gives 256.
    std::ifstream("/proc/sys/fs/inotify/max_user_instances") >> instances;
    return "inotify cannot start: fs.inotify.max_user_instances (" + std::to_string(instances) +
           ") is exhausted by this user's processes; root can raise it with sysctl "
           "fs.inotify.max_user_instances=" +
           std::to_string(std::max(2 * instances, 128L));
}

FileSystemEventDevice::~FileSystemEventDevice() = default;

void FileSystemEventDevice::noteReady(const std::vector<pollfd>&) {}

size_t FileSystemEventDevice::read(uint8_t* buffer, size_t capacity,
                                   const std::vector<pollfd>& ready) {
    // noteReady runs first so a subclass can act on what poll reported, such as the mount table's
    // POLLPRI, before collect reads the kernel.
    noteReady(ready);
    // The kernel is read only when nothing is left from an earlier call, so records already queued
    // go out before new ones are made.
    if (recordSizes_.empty()) collect();
    size_t copied = 0;
    // Stops at the first record that would not fit, so records are never split and the next call
    // resumes with it. With a capacity of at least kMaxRecordBytes each call copies at least one
    // record, since emit turns bigger ones into dropped records.
    while (!recordSizes_.empty() && copied + recordSizes_.front() <= capacity) {
        const size_t size = recordSizes_.front();
        std::memcpy(buffer + copied, pending_.data() + pendingStart_, size);
        copied += size;
        pendingStart_ += size;
        recordSizes_.pop_front();
    }
    // Resetting only when empty keeps pendingStart_ pointing at what remains: three 40-byte
    // records with capacity 100 copy two (80 bytes), leave pendingStart_ at 80 and keep the
    // buffer.
    if (recordSizes_.empty()) {
        pending_.clear();
        pendingStart_ = 0;
    }
    return copied;
}

void FileSystemEventDevice::emit(const FileSystemEventRecord& record) {
    const size_t before = pending_.size();
    // A record refused by appendTo (a path too long for its 16-bit length) or whose packed form
    // exceeds kMaxRecordBytes is rolled back and replaced by a dropped-events record, so the
    // reader still learns that something was lost.
    if (!record.appendTo(pending_) || pending_.size() - before > kMaxRecordBytes) {
        pending_.resize(before);
        emitDropped();
        return;
    }
    recordSizes_.push_back(pending_.size() - before);
}

void FileSystemEventDevice::emitDropped(std::optional<std::string> about) {
    const size_t before = pending_.size();
    FileSystemEventRecord dropped;
    dropped.path = std::move(about);
    // When `about` is too long for an argument, a record with no path is written instead; having
    // no path, it always fits, and it reads as events lost everywhere.
    if (!dropped.appendTo(pending_)) FileSystemEventRecord{}.appendTo(pending_);
    recordSizes_.push_back(pending_.size() - before);
}

FileSystemEventRecord FileSystemEventDevice::changeRecord(int32_t type, std::string path,
                                                         bool isDirectory,
                                                         std::optional<std::string> secondPath) {
    FileSystemEventRecord record;
    record.type = type;
    // For a rename the mode is read from the new path, since the old one no longer names the item.
    const std::string& current = secondPath ? *secondPath : path;
    struct stat info;
    // Deletions skip lstat, and a failed lstat (the item already gone) also falls back to the
    // isDirectory guess.
    if (type != kFileSystemEventDeleted && lstat(current.c_str(), &info) == 0) {
        record.mode = info.st_mode;
    } else {
        record.mode = isDirectory ? S_IFDIR : S_IFREG;
    }
    record.path = std::move(path);
    record.secondPath = std::move(secondPath);
    return record;
}

bool FileSystemEventDevice::isSkipped(std::string_view path) const {
    return std::any_of(scope_.skipped.begin(), scope_.skipped.end(),
                       [&](const std::string& folder) { return pathHasPrefix(path, folder); });
}

bool FileSystemEventDevice::inScope(std::string_view path) const {
    // Skipped folders win over roots, so a root inside a skipped folder reports nothing.
    return std::any_of(scope_.roots.begin(), scope_.roots.end(),
                       [&](const std::string& root) { return pathHasPrefix(path, root); }) &&
           !isSkipped(path);
}

std::string pathInFolder(std::string_view folder, std::string_view name) {
    std::string path(folder);
    // "/" and "a" give "/a", and "/x" and "a" give "/x/a". An empty name gives the folder with a
    // trailing slash, "/x/".
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

}  // namespace tavi
