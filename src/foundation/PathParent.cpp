/*
 * Splits a path into a folder descriptor and a last name, so that lstat and opening a folder work
 * on paths of any length. A path under PATH_MAX is kept whole against AT_FDCWD. A longer one is
 * cut at its last slash, and its folder is opened by openInParts. The error from that open is
 * stored, and failed() puts it back into errno on each later call.
 */
#include "foundation/PathParent.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace tavi {

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Opens `folder` relative to `from`, which it closes, a part of fewer than PATH_MAX bytes at a
// time: a descriptor, or -1 with errno set.
int openInParts(int from, std::string folder) {
    // Example with PATH_MAX 4096: rfind from index 4095 finds the last slash that keeps the part
    // short enough; that part is opened, erased along with its slash, and the loop repeats until
    // the rest fits.
    while (folder.size() >= PATH_MAX) {
        const size_t cut = folder.rfind('/', PATH_MAX - 1);
        // With no slash in reach, or only a leading one, a single name is too long to open.
        if (cut == std::string::npos || cut == 0) {
            if (from != AT_FDCWD) close(from);
            errno = ENAMETOOLONG;
            return -1;
        }
        const int next = openat(from, folder.substr(0, cut).c_str(), kFolderFlags);
        // errno is saved first, as close() may overwrite it.
        const int error = errno;
        if (from != AT_FDCWD) close(from);
        if (next < 0) {
            errno = error;
            return -1;
        }
        // The new descriptor is closed at the next step or at the end, whether or not that open
        // succeeds.
        from = next;
        folder.erase(0, cut + 1);
    }
    const int opened = openat(from, folder.c_str(), kFolderFlags);
    const int error = errno;
    if (from != AT_FDCWD) close(from);
    errno = error;
    return opened;
}

}  // namespace

PathParent::PathParent(const std::string& path) {
    // fd_ stays AT_FDCWD here, so fstatat and openat take name_ as an ordinary path.
    if (path.size() < PATH_MAX) {
        name_ = path;
        return;
    }
    openFolderOf(path);
}

PathParent::~PathParent() {
    if (fd_ >= 0) close(fd_);
}

void PathParent::openFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        error_ = ENAMETOOLONG;
        return;
    }
    name_ = path.substr(slash + 1);
    // A last slash at index 0 means the folder is "/".
    fd_ = openInParts(AT_FDCWD, slash == 0 ? "/" : path.substr(0, slash));
    if (fd_ < 0) error_ = errno;
}

bool PathParent::failed() const {
    if (error_ == 0) return false;
    errno = error_;
    return true;
}

int PathParent::lstat(struct stat& info) const {
    if (failed()) return -1;
    return fstatat(fd_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW);
}

int PathParent::openFolder() const {
    if (failed()) return -1;
    return openat(fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace tavi
