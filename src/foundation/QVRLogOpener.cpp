#include "foundation/QVRLogOpener.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "foundation/FileManagerAdditions.h"
#include "foundation/QVRLog.h"
#include "runtime/NotificationCenter.h"

namespace tavi {

namespace {

// Programs of every user in the shared group write the one log file.
constexpr mode_t kLogFolderMode = 02770;
constexpr mode_t kLogFileMode = 0660;

gid_t sharedGroupId() {
    std::vector<char> buffer(4096);
    struct group entry {};
    struct group* found = nullptr;
    if (getgrnam_r("tavi", &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return static_cast<gid_t>(-1);
    }
    return found->gr_gid;
}

// Modes are set through a descriptor of the new folder, so a link swapped in is never
// followed, and set explicitly so the umask cannot take the group's rights away.
void createLogFolder(const std::string& folder) {
    struct stat info {};
    if (folder.empty() || lstat(folder.c_str(), &info) == 0) return;
    std::string parent = std::filesystem::path(folder).parent_path().string();
    if (!parent.empty() && !createDirectoryAtPath(parent, 0755, true)) return;
    if (mkdir(folder.c_str(), 0700) != 0) return;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // Opened to the group only once it is the shared group (or this is not root).
    bool grouped = geteuid() != 0 || fchown(fd, static_cast<uid_t>(-1), sharedGroupId()) == 0;
    if (grouped) fchmod(fd, kLogFolderMode);
    close(fd);
}

// A regular file only: O_NONBLOCK keeps a planted FIFO from blocking the open, and the
// type check turns it (or a device) away.
int openLogFile(const std::string& path) {
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    bool created = true;
    int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, kLogFileMode);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = open(path.c_str(), flags);
    }
    if (fd < 0) return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    if (created) fchmod(fd, kLogFileMode);
    fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

}  // namespace

QVRLogOpener::QVRLogOpener(const std::string& logPath, double replacedCheckSeconds)
    : logPath_(logPath), oldStderr_(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
    observerToken_ = NotificationCenter::defaultCenter().addObserver(
        QVRLogFileRotatedNotification, nullptr, [this](const Notification&) { reopenLogFile(); });
    reopenLogFile();
    QVRLogSetWriteCheck([this] { reopenIfReplaced(); }, replacedCheckSeconds);
}

QVRLogOpener::~QVRLogOpener() {
    QVRLogSetWriteCheck(nullptr, 0);
    NotificationCenter::defaultCenter().removeObserver(observerToken_);
    if (oldStderr_ >= 0) {
        dup2(oldStderr_, STDERR_FILENO);
        close(oldStderr_);
    }
}

void QVRLogOpener::reopenLogFile() {
    MutexLock lock(reopenMutex_);
    createLogFolder(std::filesystem::path(logPath_).parent_path().string());
    int fd = openLogFile(logPath_);
    if (fd < 0) return;
    dup2(fd, STDERR_FILENO);
    close(fd);
}

void QVRLogOpener::reopenIfReplaced() {
    struct stat atPath {
    }, current{};
    bool same = stat(logPath_.c_str(), &atPath) == 0 && fstat(STDERR_FILENO, &current) == 0 &&
                atPath.st_dev == current.st_dev && atPath.st_ino == current.st_ino;
    if (!same) reopenLogFile();
}

}  // namespace tavi
