#pragma once

#include <optional>
#include <string>

namespace tavi {

class Configuration;

// The service writes a run's temporary and fragment files as root into the folder that the
// setting "QVRTemporaryFilesDirectoryKey" names, and state.db, which holds the setting, is
// writable by group tavi. So a folder is taken only when no other user can change what its
// path leads to: an absolute path without "." or ".." parts, every part an existing folder
// (never a symbolic link) owned by root or by the service's own user, and none writable by
// group or others unless it is sticky.
//
// Why `path` may not hold the run's files, or nothing when it may.
std::optional<std::string> temporaryFolderProblem(const std::string& path);

// A run's use of the setting: the stored folder becomes the temporary folder when it passes
// the check at this moment; no setting, or a folder that fails it (logged), leaves the
// system's temporary folder. SQLite failures raise.
void applyTemporaryFolderSetting(Configuration& config);

}  // namespace tavi
