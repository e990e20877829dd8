/*
 * Validates the configured temporary folder and applies it to a run. temporaryFolderProblem walks
 * an absolute path from "/" down, one part at a time. It passes each prefix to folderProblem,
 * which checks type, owner and write permissions with lstat. applyTemporaryFolderSetting reads the
 * setting, drops it when any problem is found, and then sets the temporary directory to the
 * setting or to nothing.
 */
#include "backup/TemporaryFolderCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileManagerAdditions.h"
#include "foundation/QVRLog.h"
#include "model/Configuration.h"
#include "model/SettingsKeys.h"

namespace tavi {

namespace {

std::optional<std::string> folderProblem(const std::string& folder) {
    struct stat info {};
    // lstat examines a symbolic link itself instead of what it points to, so a link is reported
    // rather than followed.
    if (lstat(folder.c_str(), &info) != 0) return folder + " does not exist";
    if (S_ISLNK(info.st_mode)) return folder + " is a symbolic link";
    if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
    if (info.st_uid != 0 && info.st_uid != geteuid()) return folder + " belongs to another user";
    bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A sticky folder that group or others may write, such as /tmp, is accepted, because others
    // cannot remove or rename entries they do not own.
    if (othersMayWrite && (info.st_mode & S_ISVTX) == 0) {
        return folder + " is writable by other users";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> temporaryFolderProblem(const std::string& path) {
    if (path.empty() || path[0] != '/') return "the path is not absolute";
    if (auto problem = folderProblem("/")) return problem;
    // Each part from the top down, so a link or a foreign folder anywhere on the way counts.
    std::string folder;
    // Empty parts from doubled or trailing slashes are skipped: "/var//tmp/" checks "/", then
    // "/var", then "/var/tmp".
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        // A "." or ".." part is rejected before any folder named by it is examined.
        if (part == "." || part == "..") return "the path has a \".\" or \"..\" part";
        folder += "/" + part;
        if (auto problem = folderProblem(folder)) return problem;
    }
    return std::nullopt;
}

void applyTemporaryFolderSetting(Configuration& config) {
    std::optional<std::string> folder = config.settingForKey(QVRTemporaryFilesDirectoryKey);
    if (folder) {
        if (auto problem = temporaryFolderProblem(*folder)) {
            QVRLogWarning("Not using %s for temporary files: %s", QVRLogName(*folder).c_str(),
                          problem->c_str());
            folder.reset();
        }
    }
    // nullopt, when there is no setting or the check failed, is passed on as well.
    setTemporaryDirectory(folder);
}

}  // namespace tavi
