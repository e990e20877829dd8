/*
 * Restores entries under a fixed root folder by walking each path one component at a time from a
 * descriptor on the root. splitBelowRoot checks that the path lies below the root and cuts it into
 * plain names. openParent turns those names into a descriptor of the last folder, and createFile,
 * createLink and openResourceForkOwner then act relative to it, so no later lookup starts again
 * from the root's name.
 */
#include "transfer/RestoreDestination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/PathPrefix.h"
#include "foundation/ResourceFork.h"
#include "transfer/KorvelProtocol.h"

namespace tavi {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes whatever is at name (a file or a link; a folder stays and makes the create fail).
void removeEntry(int folder, const std::string& name) {
    unlinkat(folder, name.c_str(), 0);
}

}  // namespace

// Trailing slashes are dropped, so "/a/b/" and "/a/b" give the same prefix while "/" stays as it
// is; a root that cannot be opened leaves rootFd_ at -1, and every later create fails.
RestoreDestination::RestoreDestination(const std::string& root) : root_(root) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // A NUL byte would make the kernel open a shorter path than the one named.
    if (root_.find('\0') == std::string::npos) {
        rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
}

RestoreDestination::~RestoreDestination() {
    if (rootFd_ >= 0) ::close(rootFd_);
}

bool RestoreDestination::splitBelowRoot(const std::string& path,
                                        std::vector<std::string>& components) const {
    // For the root "/data" only paths that start with "/data/" pass, so "/database/x" is refused;
    // empty components from doubled slashes are skipped.
    std::string prefix = root_ == "/" ? "/" : root_ + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    for (auto& component : splitFields(std::string_view(path).substr(prefix.size()), '/')) {
        if (component.empty()) continue;
        if (!isSingleFileName(component)) return false;
        components.push_back(std::move(component));
    }
    // The root itself, having no component, is refused.
    return !components.empty();
}

bool RestoreDestination::isResourceFork(const std::string& path) {
    return path.ends_with(kResourceForkPathSuffix);
}

int RestoreDestination::openParent(const std::string& path, bool create, std::string& name,
                                   Failure& failure) const {
    // Set to Folder first, so every early return reports a folder failure.
    failure = Failure::Folder;
    std::vector<std::string> components;
    if (rootFd_ < 0 || !splitBelowRoot(path, components)) return -1;
    name = components.back();
    components.pop_back();
    // Each step opens the next folder and closes the one before, so only one folder descriptor is
    // held; dup keeps rootFd_ open for later calls.
    int folder = dup(rootFd_);
    for (const auto& component : components) {
        if (folder < 0) return -1;
        // EEXIST is accepted because the folder may already be there; openat with O_NOFOLLOW then
        // refuses a link or anything that is not a folder.
        if (create && mkdirat(folder, component.c_str(), 0777) != 0 && errno != EEXIST) {
            ::close(folder);
            return -1;
        }
        int next = openat(folder, component.c_str(), kFolderFlags);
        ::close(folder);
        folder = next;
    }
    if (folder >= 0) failure = Failure::None;
    return folder;
}

int RestoreDestination::createFile(const std::string& path, Failure& failure) {
    std::string name;
    int folder = openParent(path, true, name, failure);
    if (folder < 0) return -1;
    // Removing the entry first lets O_EXCL succeed over an old file or link; anything created in
    // between makes the create fail instead of being written through.
    removeEntry(folder, name);
    int fd =
        openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    ::close(folder);
    if (fd < 0) failure = Failure::File;
    return fd;
}

bool RestoreDestination::createLink(const std::string& path, const std::string& target,
                                    Failure& failure) {
    std::string name;
    int folder = openParent(path, true, name, failure);
    if (folder < 0) return false;
    removeEntry(folder, name);
    bool made = symlinkat(target.c_str(), folder, name.c_str()) == 0;
    ::close(folder);
    if (!made) failure = Failure::File;
    return made;
}

int RestoreDestination::openResourceForkOwner(const std::string& forkPath) const {
    std::string name;
    Failure failure;
    // Cutting the fork suffix off gives the path of the file that owns the fork.
    int folder = openParent(forkPath.substr(0, forkPath.size() - std::strlen(kResourceForkPathSuffix)),
                            false, name, failure);
    if (folder < 0) return -1;
    int fd = -1;
    struct stat info {};
    // Only a regular file has a fork; checking first keeps a device or a pipe from being opened.
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
        fd =
            openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    ::close(folder);
    return fd;
}

uint64_t RestoreDestination::capacity() const {
    struct statvfs info {};
    if (rootFd_ < 0 || fstatvfs(rootFd_, &info) != 0) return 0;
    // Total size, free space not considered: 1000 blocks of 4096 bytes give 4096000.
    return static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
}

int RestoreDestination::writeResourceFork(int fd, const Bytes& data) {
    // Flags 0 create the attribute or replace an existing one.
    return fsetxattr(fd, kResourceForkAttribute, data.data(), data.size(), 0) == 0 ? 0 : errno;
}

}  // namespace tavi
