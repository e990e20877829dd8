/*
 * Copies a folder-defined backup set and decides membership: a path belongs when pathHasPrefix
 * accepts any one of its search scopes as its prefix.
 */
#include "model/FilesystemBackupSet.h"

#include <algorithm>

#include "foundation/PathPrefix.h"

namespace tavi {

std::unique_ptr<BackupSet> FilesystemBackupSet::copy() const {
    return std::unique_ptr<BackupSet>(new FilesystemBackupSet(*this));
}

bool FilesystemBackupSet::pathBelongsInSet(std::string_view path) const {
    const std::vector<std::string> scopes = searchScopes();
    return std::any_of(scopes.begin(), scopes.end(),
                       [&](const std::string& scope) { return pathHasPrefix(path, scope); });
}

}  // namespace tavi
