#include "foundation/AppPaths.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/FileManagerAdditions.h"
#include "foundation/QVRLog.h"

namespace tavi {

namespace {

constexpr char kApplicationSupportFolder[] = "/var/lib/tavi";

constexpr mode_t kSharedFolderMode = 02770;
constexpr mode_t kSignaturesFolderMode = 0700;
constexpr mode_t kParentFolderMode = 0755;
constexpr const char* kSharedGroup = "tavi";

// Folders already made, per root value: a failure stores nothing so the
// next call tries again.
struct CachedFolders {
    std::string applicationSupport;
    std::string signatures;
};

std::mutex& cacheMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, CachedFolders>& cache() {
    static std::map<std::string, CachedFolders> folders;
    return folders;
}

// The shared group's id, or -1 (leave the group alone) when it does not
// exist or this process could not hand the folder to it.
gid_t sharedGroupForChown() {
    if (geteuid() != 0) {
        return static_cast<gid_t>(-1);
    }
    std::vector<char> buffer(4096);
    struct group entry {};
    struct group* found = nullptr;
    if (getgrnam_r(kSharedGroup, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return static_cast<gid_t>(-1);
    }
    return found->gr_gid;
}

// Applies ownership and mode through a descriptor of the folder itself, so a
// symbolic link swapped in after mkdir is never followed.
bool setFolderModeAndGroup(const std::string& path, mode_t mode, gid_t group) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = (group == static_cast<gid_t>(-1) || fchown(fd, static_cast<uid_t>(-1), group) == 0) &&
              fchmod(fd, mode) == 0;
    close(fd);
    return ok;
}

bool createFolder(const std::string& path, mode_t mode, gid_t group) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty() && !createDirectoryAtPath(parent, kParentFolderMode, true)) {
        return false;
    }
    if (mkdir(path.c_str(), 0700) != 0) {
        // Another process may have made it in the meantime; lstat so that a
        // link planted there does not count as the folder.
        struct stat info {};
        return errno == EEXIST && lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    if (!setFolderModeAndGroup(path, mode, group)) {
        rmdir(path.c_str());
        return false;
    }
    return true;
}

// The folder at `path`, made when missing; "" after logging when it cannot be
// had. A symbolic link is not a folder here.
std::string ensureFolder(const std::string& path, mode_t mode, gid_t group) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return path;
        }
        QVRLogError("%s exists, but is not a directory", QVRLogName(path).c_str());
        return "";
    }
    if (!createFolder(path, mode, group)) {
        QVRLogError("Could not create %s", QVRLogName(path).c_str());
        return "";
    }
    return path;
}

bool refusesThisUser(const std::string& path, int mode) {
    return access(path.c_str(), mode) != 0 && (errno == EACCES || errno == EPERM);
}

// Called with the cache lock held.
std::string supportFolderLocked(const std::string& root, CachedFolders& cached) {
    if (cached.applicationSupport.empty()) {
        cached.applicationSupport =
            ensureFolder(root + kApplicationSupportFolder, kSharedFolderMode, sharedGroupForChown());
    }
    return cached.applicationSupport;
}

}  // namespace

std::string taviRoot() {
    const char* root = std::getenv("TAVI_ROOT");
    return root ? root : "";
}

std::string rootedPath(const std::string& absolutePath) {
    return taviRoot() + absolutePath;
}

std::string applicationSupportDirectory() {
    std::string root = taviRoot();
    std::lock_guard<std::mutex> lock(cacheMutex());
    return supportFolderLocked(root, cache()[root]);
}

std::string applicationSupportPath() {
    return rootedPath(kApplicationSupportFolder);
}

bool applicationSupportRefusesThisUser(const std::string& fileName) {
    const std::string folder = applicationSupportDirectory();
    if (folder.empty()) return false;
    if (refusesThisUser(folder, R_OK | W_OK | X_OK)) return true;
    const std::string file = folder + "/" + fileName;
    return access(file.c_str(), F_OK) == 0 && refusesThisUser(file, R_OK | W_OK);
}

std::string rdiffSignaturesDirectory() {
    std::string root = taviRoot();
    std::lock_guard<std::mutex> lock(cacheMutex());
    CachedFolders& cached = cache()[root];
    std::string supportFolder = supportFolderLocked(root, cached);
    if (supportFolder.empty()) {
        return "";
    }
    if (cached.signatures.empty()) {
        cached.signatures =
            ensureFolder(supportFolder + "/rdsigs", kSignaturesFolderMode, static_cast<gid_t>(-1));
    }
    return cached.signatures;
}

std::string userInfoFile() {
    std::string supportFolder = applicationSupportDirectory();
    return supportFolder.empty() ? "" : supportFolder + "/user.dat";
}

std::string logFilePath() {
    return rootedPath("/var/log/tavi/Tavi.log");
}

}  // namespace tavi
