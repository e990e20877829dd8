/*
 * Watches whole file systems through fanotify and turns its records into file-system events for
 * paths in scope. open creates a notification group that reports a folder handle plus an entry
 * name, keeps /proc/self/mountinfo open, and marks the file system of every mount holding a root.
 * When noteReady sees a mount-table change, the next collect re-marks mounts and forgets cached
 * folder paths. collect reads one batch of records. handleEvent resolves each folder handle to a
 * path through the mount of its file system, caching the answer, and then classifies the change.
 */
#include "platform/fsevents/FanotifyEventDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/PathPrefix.h"
#include "foundation/QVRLog.h"

namespace tavi {

namespace {

constexpr char kMountInfo[] = "/proc/self/mountinfo";
constexpr char kDeletedSuffix[] = " (deleted)";

// Closes a descriptor when the scope ends.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        // A negative descriptor, as a failed open returns, is not closed.
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string readWhole(int fd) {
    std::string text;
    char buffer[16384];
    off_t offset = 0;
    // pread starts at offset 0, so every call reads the file from its beginning without reopening
    // the kept descriptor. End of file or a read error stops the loop with whatever was read so
    // far.
    for (ssize_t got; (got = pread(fd, buffer, sizeof buffer, offset)) > 0; offset += got) {
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

}  // namespace

std::unique_ptr<FanotifyEventDevice> FanotifyEventDevice::open(const Scope& scope, int* error) {
    // With FAN_REPORT_DFID_NAME, each record carries the parent folder's handle and the entry
    // name, which handleEvent decodes. FAN_NONBLOCK makes collect's read return at once when
    // nothing is queued.
    const int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                                 O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fd < 0) {
        if (error) *error = errno;
        return nullptr;
    }
    const int mountsFd = ::open(kMountInfo, O_RDONLY | O_CLOEXEC);
    // The device takes ownership of both descriptors before the mountinfo check, so the early
    // return closes the fanotify descriptor through the destructor.
    std::unique_ptr<FanotifyEventDevice> device(new FanotifyEventDevice(fd, mountsFd));
    if (mountsFd < 0) {
        if (error) *error = errno;
        return nullptr;
    }
    device->replaceScope(scope);
    const Marking marking = device->markFileSystems();
    // open fails only when no file system was marked and at least one mark failed. If some were
    // marked, or there was nothing to mark, the device is returned.
    if (marking.marked == 0 && marking.failed > 0) {
        if (error) *error = marking.firstError;
        return nullptr;
    }
    return device;
}

FanotifyEventDevice::FanotifyEventDevice(int fd, int mountsFd) : fd_(fd), mountsFd_(mountsFd) {}

FanotifyEventDevice::~FanotifyEventDevice() {
    for (int fd : {fd_, mountsFd_}) {
        if (fd >= 0) close(fd);
    }
}

void FanotifyEventDevice::setScope(const Scope& scope) {
    replaceScope(scope);
    // A new scope can bring new mounts, so cached folder paths are forgotten and the mounts
    // holding the new roots are marked.
    folderCache_.clear();
    markFileSystems();
}

std::vector<MountTable::Mount> FanotifyEventDevice::mountsHoldingRoots() {
    const std::vector<MountTable::Mount> mounts = MountTable::parse(readWhole(mountsFd_));
    std::vector<MountTable::Mount> holding;
    auto wanted = [&](const MountTable::Mount& mount) {
        // A mount is kept when it lies under a root, or when it is the mount a root itself lies
        // on. Pseudo file systems and skipped mount points are never kept.
        if (MountTable::isPseudoFileSystem(mount.type) || isSkipped(mount.mountPoint)) return false;
        for (const auto& root : scope().roots) {
            if (pathHasPrefix(mount.mountPoint, root)) return true;
            // The mount a root lies on: the last (topmost) of the longest mount points above it.
            const MountTable::Mount* under = nullptr;
            // Worked: with mounts / and /home and root /home/a, both mount points prefix the root
            // and /home is longer, so only /home counts. At equal length, as with mounts stacked
            // on one point, the later line wins.
            for (const auto& candidate : mounts) {
                if (pathHasPrefix(root, candidate.mountPoint) &&
                    (!under || candidate.mountPoint.size() >= under->mountPoint.size())) {
                    under = &candidate;
                }
            }
            if (under && under->id == mount.id) return true;
        }
        return false;
    };
    std::copy_if(mounts.begin(), mounts.end(), std::back_inserter(holding), wanted);
    return holding;
}

FanotifyEventDevice::Marking FanotifyEventDevice::markFileSystems() {
    Marking marking;
    const std::vector<MountTable::Mount> mounts = mountsHoldingRoots();
    std::set<int> current;
    for (const auto& mount : mounts) current.insert(mount.id);
    // Mount ids are reused once a mount is gone.
    std::erase_if(handledMounts_, [&](int id) { return !current.count(id); });
    // A file-system id whose mount has left the table is forgotten too, so no handle is resolved
    // through a vanished mount point.
    std::erase_if(mountOfFileSystem_, [&](const auto& entry) {
        return !current.count(entry.second.id);
    });
    for (const auto& mount : mounts) {
        // Each mount id is tried once while it stays in the table. A failed mark also remains in
        // handledMounts_, so it is not tried again for that mount.
        if (!handledMounts_.insert(mount.id).second) continue;
        struct statfs info;
        if (fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kEventMask, AT_FDCWD,
                          mount.mountPoint.c_str()) != 0 ||
            statfs(mount.mountPoint.c_str(), &info) != 0) {
            const int error = errno;
            // Only the first failure's errno is kept, for open to report.
            if (marking.failed++ == 0) marking.firstError = error;
            QVRLogWarning("Cannot watch the file system at %s (errno %d)",
                          QVRLogName(mount.mountPoint).c_str(), error);
            // Changes on that file system will go unseen, so its mount point is reported through
            // emitDropped.
            emitDropped(mount.mountPoint);
            continue;
        }
        ++marking.marked;
        FileSystemId id;
        // f_fsid is copied byte for byte, so it compares equal to the fsid that fanotify puts in
        // each record.
        std::memcpy(&id, &info.f_fsid, sizeof id);
        const auto known = mountOfFileSystem_.find(id);
        // Several mounts can share one file system, as with bind mounts. A mount whose root within
        // the file system is / is preferred, because every folder of that file system lies below
        // its mount point. A bind of a subfolder reaches only part of it.
        if (known == mountOfFileSystem_.end() || known->second.root != "/") {
            mountOfFileSystem_[id] = mount;
        }
    }
    return marking;
}

// The ids of the mounts through which file systems are resolved, one per marked file system.
std::vector<int> FanotifyEventDevice::mountsSeenWhole() const {
    std::vector<int> ids;
    for (const auto& [fileSystem, mount] : mountOfFileSystem_) ids.push_back(mount.id);
    return ids;
}

void FanotifyEventDevice::noteReady(const std::vector<pollfd>& ready) {
    for (const pollfd& descriptor : ready) {
        // A change to the mount table shows on mountinfo as POLLPRI (with POLLERR). The work
        // itself waits for collect.
        if (descriptor.fd == mountsFd_ && (descriptor.revents & (POLLPRI | POLLERR))) {
            mountTableChanged_ = true;
        }
    }
}

void FanotifyEventDevice::collect() {
    // Re-marking happens before the read, so handles from newly marked file systems find their
    // mount.
    if (std::exchange(mountTableChanged_, false)) {
        folderCache_.clear();
        markFileSystems();
    }
    uint8_t buffer[65536];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    // An empty queue (the read fails on the non-blocking group) or a read error ends this round.
    if (got <= 0) return;
    const size_t length = static_cast<size_t>(got);
    // The kernel packs records by their length, which need not keep them aligned: each
    // record and info header is copied out before it is read.
    fanotify_event_metadata event;
    for (size_t at = 0; at + sizeof event <= length; at += event.event_len) {
        std::memcpy(&event, buffer + at, sizeof event);
        // If a record claims to be shorter than its header or to extend past the data read, the
        // walk cannot continue, and the rest of the batch is abandoned.
        if (event.event_len < sizeof event || event.event_len > length - at) return;
        // Metadata of another version cannot be parsed, so a general drop is reported and the rest
        // of the batch is skipped.
        if (event.vers != FANOTIFY_METADATA_VERSION) {
            emitDropped();
            return;
        }
        // Any descriptor a record carries is closed here, so none stays open.
        if (event.fd >= 0) close(event.fd);
        // A queue overflow means events were lost, so a general drop is reported. The records
        // after it are still handled.
        if (event.mask & FAN_Q_OVERFLOW) {
            emitDropped();
            continue;
        }
        handleEvent(event, buffer + at);
    }
}

void FanotifyEventDevice::handleEvent(const fanotify_event_metadata& event, const uint8_t* record) {
    std::optional<std::string> path;
    std::optional<std::string> oldPath;
    std::optional<std::string> newPath;
    fanotify_event_info_header header;
    // Info records follow the metadata, and each one gives its own length. A malformed record ends
    // the walk, keeping the paths found so far.
    for (size_t at = event.metadata_len; at + sizeof header <= event.event_len; at += header.len) {
        std::memcpy(&header, record + at, sizeof header);
        if (header.len < sizeof header || at + header.len > event.event_len) break;
        switch (header.info_type) {
            case FAN_EVENT_INFO_TYPE_DFID_NAME:
                path = pathOfInfo(record + at, header.len);
                break;
            case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME:
                oldPath = pathOfInfo(record + at, header.len);
                break;
            case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME:
                newPath = pathOfInfo(record + at, header.len);
                break;
            default:
                break;
        }
    }
    const bool isDirectory = (event.mask & FAN_ONDIR) != 0;
    // A folder's path has changed or gone: paths derived from it may be stale.
    if (isDirectory && (event.mask & (FAN_RENAME | FAN_DELETE))) folderCache_.clear();
    // Example: with root /home/a/docs, renaming /home/a makes holdsRoot(/home/a) true. Instead of
    // a rename, the old location is reported as dropped.
    if ((event.mask & FAN_RENAME) && isDirectory && oldPath && holdsRoot(*oldPath)) {
        // A folder above a root moved: the root is elsewhere now, with all it held.
        QVRLogWarning("%s moved away with watched folders inside", QVRLogName(*oldPath).c_str());
        emitDropped(*oldPath);
    } else if (event.mask & FAN_RENAME) {
        emitForRename(oldPath, newPath, isDirectory, event.pid);
    } else if (path && inScope(*path)) {
        emitForEvent(event.mask, *path, event.pid);
    }
}

bool FanotifyEventDevice::holdsRoot(std::string_view folder) const {
    return std::any_of(scope().roots.begin(), scope().roots.end(), [&](const std::string& root) {
        // True only when folder lies strictly above a root: /home holds the root /home/a, but
        // /home/a does not hold itself.
        return pathHasPrefix(root, folder) && !pathHasPrefix(folder, root);
    });
}

std::optional<std::string> FanotifyEventDevice::pathOfInfo(const uint8_t* bytes, size_t length) {
    // fanotify_event_info_fid, then a struct file_handle, then the NUL-terminated name.
    const size_t handleAt = offsetof(fanotify_event_info_fid, handle);
    // The fixed header and file_handle must fit, and the name must start inside the record and end
    // with a NUL within it; otherwise there is no path.
    if (length < handleAt + sizeof(file_handle)) return std::nullopt;
    file_handle handle;
    std::memcpy(&handle, bytes + handleAt, sizeof handle);
    // handle_bytes gives the size of the opaque handle after the fixed file_handle part, and the
    // name starts right after it.
    const size_t nameAt = handleAt + sizeof(file_handle) + handle.handle_bytes;
    if (nameAt >= length) return std::nullopt;
    const auto* nameStart = reinterpret_cast<const char*>(bytes + nameAt);
    const size_t nameLength = strnlen(nameStart, length - nameAt);
    if (nameLength == length - nameAt) return std::nullopt;
    FileSystemId fileSystem;
    std::memcpy(&fileSystem, bytes + offsetof(fanotify_event_info_fid, fsid), sizeof fileSystem);
    std::optional<std::string> folder =
        folderPath(fileSystem, bytes + handleAt, sizeof(file_handle) + handle.handle_bytes);
    const std::string_view name(nameStart, nameLength);
    // An empty name or "." means the event concerns the folder itself, so the folder's own path is
    // returned.
    if (!folder || name.empty() || name == ".") return folder;
    return pathInFolder(*folder, name);
}

std::optional<std::string> FanotifyEventDevice::folderPath(const FileSystemId& fileSystem,
                                                           const uint8_t* handle,
                                                           size_t handleLength) {
    // The key is the file-system id followed by the raw handle bytes, because a handle is unique
    // only within one file system.
    std::string key(reinterpret_cast<const char*>(&fileSystem), sizeof fileSystem);
    key.append(reinterpret_cast<const char*>(handle), handleLength);
    if (const auto cached = folderCache_.find(key); cached != folderCache_.end()) {
        // An empty cached path records a failed lookup, so a folder that cannot be resolved is not
        // opened again on every event.
        if (cached->second.empty()) return std::nullopt;
        return cached->second;
    }
    std::optional<std::string> path = openFolderByHandle(fileSystem, handle, handleLength);
    // When the cache reaches its limit it is emptied whole rather than evicting single entries.
    if (folderCache_.size() >= kMaxCachedFolders) folderCache_.clear();
    folderCache_.emplace(std::move(key), path.value_or(""));
    return path;
}

std::optional<std::string> FanotifyEventDevice::openFolderByHandle(const FileSystemId& fileSystem,
                                                                   const uint8_t* handle,
                                                                   size_t handleLength) {
    const auto mount = mountOfFileSystem_.find(fileSystem);
    if (mount == mountOfFileSystem_.end()) return std::nullopt;
    // Opened for each lookup rather than kept, so a marked disk can still be unmounted; not
    // O_PATH, which open_by_handle_at refuses.
    const Descriptor mountFd(
        ::open(mount->second.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (mountFd.get() < 0) return std::nullopt;
    // open_by_handle_at takes a non-const file_handle pointer, so the handle is copied out of the
    // record into storage of its own.
    std::vector<uint8_t> copy(handle, handle + handleLength);
    // open_by_handle_at needs CAP_DAC_READ_SEARCH. Without it, or when the folder is gone, no path
    // results.
    const Descriptor folderFd(open_by_handle_at(
        mountFd.get(), reinterpret_cast<file_handle*>(copy.data()), O_PATH | O_CLOEXEC));
    if (folderFd.get() < 0) return std::nullopt;
    char path[PATH_MAX + sizeof kDeletedSuffix];
    const std::string link = "/proc/self/fd/" + std::to_string(folderFd.get());
    // readlink on /proc/self/fd gives the folder's current path without a terminating NUL. A
    // result that fills the whole buffer may be cut short, so it is refused.
    const ssize_t length = readlink(link.c_str(), path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return std::nullopt;
    const std::string_view resolved(path, static_cast<size_t>(length));
    // A path that does not start with / or that ends in " (deleted)" is refused.
    if (resolved.front() != '/' || resolved.ends_with(kDeletedSuffix)) return std::nullopt;
    return std::string(resolved);
}

void FanotifyEventDevice::emitForEvent(uint64_t mask, const std::string& path, int32_t processId) {
    const bool isDirectory = (mask & FAN_ONDIR) != 0;
    const int32_t created = isDirectory ? kFileSystemEventFolderCreated : kFileSystemEventCreated;
    int32_t type;
    // One record can merge a create and a delete of the same name, and lstat decides which holds
    // now. Example: a file made and removed before collect gives DELETE|CREATE, lstat fails, and
    // the event is Deleted.
    if (mask & FAN_DELETE) {
        struct stat info;
        const bool exists = lstat(path.c_str(), &info) == 0;
        type = (mask & FAN_CREATE) && exists ? created : kFileSystemEventDeleted;
    } else if (mask & FAN_CREATE) {
        type = created;
    } else if (mask & (FAN_MODIFY | FAN_CLOSE_WRITE)) {
        type = kFileSystemEventContentChanged;
    } else if (mask & FAN_ATTRIB) {
        type = kFileSystemEventAttributesChanged;
    } else {
        // Any other mask produces no event.
        return;
    }
    FileSystemEventRecord record = changeRecord(type, path, isDirectory);
    record.processId = processId;
    emit(record);
}

void FanotifyEventDevice::emitForRename(const std::optional<std::string>& from,
                                        const std::optional<std::string>& to, bool isDirectory,
                                        int32_t processId) {
    const bool fromInScope = from && inScope(*from);
    const bool toInScope = to && inScope(*to);
    // Worked: a/x in scope moved to b/x out of scope still gives Renamed with both paths. If only
    // one side resolved, the event becomes a delete of the old path or a create of the new one.
    if (from && to && (fromInScope || toInScope)) {
        FileSystemEventRecord record = changeRecord(kFileSystemEventRenamed, *from, isDirectory, *to);
        record.processId = processId;
        emit(record);
    } else if (fromInScope) {
        emitForEvent(FAN_DELETE | (isDirectory ? FAN_ONDIR : 0), *from, processId);
    } else if (toInScope) {
        emitForEvent(FAN_CREATE | (isDirectory ? FAN_ONDIR : 0), *to, processId);
    }
}

}  // namespace tavi
