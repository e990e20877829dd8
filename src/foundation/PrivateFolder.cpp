#include "foundation/PrivateFolder.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/PathPrefix.h"

namespace tavi {

namespace {

bool trustedOwner(uid_t owner) {
    return owner == geteuid() || owner == 0;
}

// Why someone other than the user or root could change what lies in this folder; "" when
// nobody can. On the way to the folder, root's folders and sticky ones are fine too.
std::string othersCanChange(const struct stat& info, bool last) {
    if (!S_ISDIR(info.st_mode)) return "is not a folder";
    if (last ? info.st_uid != geteuid() : !trustedOwner(info.st_uid)) {
        return "is owned by user " + std::to_string(info.st_uid);
    }
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && (last || !(info.st_mode & S_ISVTX))) {
        return "is writable by group or others";
    }
    return "";
}

std::string parentOf(const std::string& shown) {
    const size_t slash = shown.rfind('/');
    return slash == std::string::npos ? "" : shown.substr(0, slash);
}

}  // namespace

PrivateFolder::PrivateFolder(const std::string& path) {
    if (!path.starts_with('/')) {
        problem_ = path + " is not an absolute path";
        return;
    }
    for (std::string& name : componentsOfPath(path)) {
        if (name != "/") pending_.push_back(std::move(name));
    }
    enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "");
    while (problem_.empty() && checkFolder() && !pending_.empty()) step();
    if (!problem_.empty() && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PrivateFolder::~PrivateFolder() {
    if (fd_ >= 0) ::close(fd_);
}

bool PrivateFolder::checkFolder() {
    struct stat info {};
    const std::string why = fstat(fd_, &info) == 0 ? othersCanChange(info, pending_.empty())
                                                   : std::string(strerror(errno));
    if (!why.empty()) problem_ = path() + " " + why;
    return problem_.empty();
}

// Takes the next name: stays ("."), goes up (".."), follows a link or goes down.
void PrivateFolder::step() {
    const std::string name = std::move(pending_.front());
    pending_.pop_front();
    if (name == ".") return;
    if (name == "..") {
        enter(openat(fd_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC), parentOf(shown_));
        return;
    }
    const std::string at = shown_ + "/" + name;
    if (!isSingleFileName(name)) {
        problem_ = at + " is not a plain name";
        return;
    }
    const int entry = openat(fd_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (entry >= 0 && fstat(entry, &info) == 0 && S_ISLNK(info.st_mode)) {
        followLink(entry, info.st_uid, at);
        ::close(entry);
        return;
    }
    // Anything but a folder is refused when it is checked as one.
    enter(entry, at);
}

// Puts the link's target before the names still to walk, from "/" when it is absolute.
void PrivateFolder::followLink(int link, uid_t owner, const std::string& at) {
    if (!trustedOwner(owner)) {
        problem_ = at + " is a symbolic link owned by user " + std::to_string(owner);
        return;
    }
    if (++links_ > kMaxLinks) {
        problem_ = at + " leads through more than " + std::to_string(kMaxLinks) +
                   " symbolic links";
        return;
    }
    char target[PATH_MAX];
    const ssize_t length = readlinkat(link, "", target, sizeof target);
    if (length < 0 || static_cast<size_t>(length) == sizeof target) {
        problem_ = at + " is a symbolic link that cannot be read";
        return;
    }
    const std::vector<std::string> names = componentsOfPath(std::string_view(target, length));
    const bool absolute = !names.empty() && names.front() == "/";
    pending_.insert(pending_.begin(), names.begin() + (absolute ? 1 : 0), names.end());
    if (absolute) enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "");
}

// Holds `next` in place of the folder held; -1 is the open that failed, with errno.
void PrivateFolder::enter(int next, const std::string& shown) {
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = next;
    shown_ = shown;
    if (next < 0) problem_ = path() + " cannot be opened (" + strerror(error) + ")";
}

}  // namespace tavi
