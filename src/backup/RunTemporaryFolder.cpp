/*
 * Makes, fills and deletes one run's private folder through an open descriptor rather than by
 * path. make() creates it and checks its ownership and mode before keeping the descriptor.
 * reserveName and createFile add entries relative to that descriptor, and removeFile deletes them
 * the same way. remove(), which the destructor also calls, clears the tree with removeContents and
 * then the folder itself. removeLeftover applies the same steps to a folder left behind by an
 * earlier process.
 */
#include "backup/RunTemporaryFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "foundation/FileManagerAdditions.h"
#include "foundation/QVRLog.h"

namespace tavi {

namespace {

// O_DIRECTORY refuses anything but a folder and O_NOFOLLOW refuses a final symbolic link, so an
// entry swapped for a link fails to open instead of being followed.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr char kRunFolderPrefix[] = "qvr_run_";

bool isPrivateFolder(int fd) {
    struct stat info {};
    // Checked on the open descriptor, so it is the object actually opened: owned by the effective
    // user, with no group or other permission bits (mode & 077 == 0).
    return fstat(fd, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// A name make() could have answered, in the temporary folder in force now.
bool isRunFolderPath(const std::string& path) {
    // The name must be longer than the prefix and start with it, and the path must be exactly the
    // current temporary folder joined with that name; "qvr_run_" alone, a nested path or a
    // trailing slash (empty filename) is refused.
    const std::string name = std::filesystem::path(path).filename();
    return name.size() > std::strlen(kRunFolderPrefix) && name.rfind(kRunFolderPrefix, 0) == 0 &&
           (std::filesystem::path(temporaryDirectory()) / name).string() == path;
}

// Deletes what the folder open as `folderFd` holds, descending into folders
// by descriptor so that no symbolic link is ever followed. Takes `folderFd`.
bool removeContents(int folderFd) {
    // Once fdopendir succeeds, closedir closes the descriptor; on failure it is closed here, so
    // the descriptor is taken either way.
    DIR* folder = fdopendir(folderFd);
    if (!folder) {
        close(folderFd);
        return false;
    }
    bool ok = true;
    while (struct dirent* entry = readdir(folder)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW reports a link as itself, so a link to a folder is unlinked as a
        // plain entry, never descended into.
        if (fstatat(dirfd(folder), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        int flags = 0;
        if (S_ISDIR(info.st_mode)) {
            int child = openat(dirfd(folder), name, kDirectoryFlags);
            // The child's contents go first, then the emptied folder is removed with AT_REMOVEDIR;
            // the recursion runs even when ok is already false, so one failure does not stop the
            // rest from being deleted.
            ok = child >= 0 && removeContents(child) && ok;
            flags = AT_REMOVEDIR;
        }
        ok = unlinkat(dirfd(folder), name, flags) == 0 && ok;
    }
    closedir(folder);
    return ok;
}

}  // namespace

std::unique_ptr<RunTemporaryFolder> RunTemporaryFolder::make(
    const std::function<void(const std::string&)>& record) {
    std::string path = makePrivateTemporaryFolder(record);
    if (path.empty()) {
        // errno is saved at once, before logging can change it.
        int error = errno;
        QVRLogError("Could not create a temporary folder in %s: %s (%d)",
                    QVRLogName(temporaryDirectory()).c_str(), std::strerror(error), error);
        return nullptr;
    }
    // The folder is reopened and checked through the descriptor that will be used, not trusted
    // from its creation.
    int fd = open(path.c_str(), kDirectoryFlags);
    if (fd < 0 || !isPrivateFolder(fd)) {
        QVRLogError("Temporary folder %s is not private", QVRLogName(path).c_str());
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return std::unique_ptr<RunTemporaryFolder>(new RunTemporaryFolder(std::move(path), fd));
}

void RunTemporaryFolder::removeLeftover(const std::string& path) {
    if (!isRunFolderPath(path)) {
        QVRLogWarning("Not removing %s: not a run folder", QVRLogName(path).c_str());
        return;
    }
    int fd = open(path.c_str(), kDirectoryFlags);
    // A folder that is already gone counts as done and is not logged.
    if (fd < 0 && errno == ENOENT) return;
    if (fd < 0 || !isPrivateFolder(fd)) {
        QVRLogWarning("Not removing %s: not a private run folder", QVRLogName(path).c_str());
        if (fd >= 0) close(fd);
        return;
    }
    QVRLog("Removing the temporary folder of an earlier run: %s", QVRLogName(path).c_str());
    // A temporary object removes the folder; its destructor then sees fd_ -1 and does nothing
    // more.
    RunTemporaryFolder(path, fd).remove();
}

RunTemporaryFolder::RunTemporaryFolder(std::string path, int fd)
    : path_(std::move(path)), fd_(fd) {}

RunTemporaryFolder::~RunTemporaryFolder() {
    remove();
}

std::string RunTemporaryFolder::reserveName(const std::string& prefix) {
    if (fd_ < 0) return "";
    for (;;) {
        // counter_ is atomic, so concurrent callers get different numbers; O_EXCL makes creating
        // the empty file the reservation itself. E.g. with "frag_3" taken, EEXIST sends the loop
        // on to "frag_4".
        std::string name = prefix + std::to_string(counter_++);
        int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        if (fd >= 0) {
            close(fd);
            return path_ + "/" + name;
        }
        if (errno != EEXIST) {
            int error = errno;
            QVRLogError("Could not create %s in %s: %s (%d)", QVRLogName(name).c_str(),
                        QVRLogName(path_).c_str(), std::strerror(error), error);
            return "";
        }
    }
}

int RunTemporaryFolder::createFile(const std::string& name, mode_t mode) {
    if (fd_ < 0 || name.empty() || name.find('/') != std::string::npos || name == "." ||
        name == "..") {
        errno = EINVAL;
        return -1;
    }
    // The old entry is unlinked first, so O_EXCL makes a fresh file; a symbolic link in its place
    // is removed itself. If an entry reappears in between, openat fails with EEXIST.
    if (unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) return -1;
    return openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool RunTemporaryFolder::removeFile(const std::string& path) {
    const std::string prefix = path_ + "/";
    // Only the part after "<folder path>/" is used; it must be a single component, so a path
    // outside the folder or in a subfolder is refused.
    const std::string name = path.compare(0, prefix.size(), prefix) == 0
                                 ? path.substr(prefix.size())
                                 : std::string();
    if (fd_ < 0 || name.empty() || name.find('/') != std::string::npos || name == "..") {
        QVRLogError("Not a file of the temporary folder %s: %s", QVRLogName(path_).c_str(),
                    QVRLogName(path).c_str());
        return false;
    }
    if (unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    int error = errno;
    QVRLogWarning("Could not delete %s: %s (%d)", QVRLogName(path).c_str(), std::strerror(error),
                  error);
    return false;
}

bool RunTemporaryFolder::remove() {
    if (fd_ < 0) return true;
    // removeContents takes fd_, so fd_ is cleared right away; later calls return true without
    // touching the disk.
    bool ok = removeContents(fd_);
    fd_ = -1;
    // rmdir by path succeeds only once the contents are gone.
    ok = rmdir(path_.c_str()) == 0 && ok;
    if (!ok) QVRLogWarning("Could not remove the temporary folder %s", QVRLogName(path_).c_str());
    return ok;
}

}  // namespace tavi
