/*
 * Schema of the restore queue, at version 1. An empty file (version 0) gets one step that creates
 * restoring_files and records the version. A corrupt file is deleted and reopened.
 */
#include "foundation/RestoreQueueDatabase.h"

namespace tavi {

RestoreQueueDatabase::RestoreQueueDatabase() : QVRDatabase("RestoreQueueDatabase") {}

int RestoreQueueDatabase::currentSchemaVersion() const {
    return 1;
}

std::vector<std::string> RestoreQueueDatabase::commandsToUpgradeFromVersion(int version) const {
    // A new file goes straight to version 1; any other starting version has nothing to run.
    if (version != 0) return {};
    return {
        "CREATE TABLE restoring_files (filename TEXT NOT NULL, epoch INTEGER NOT NULL, "
        "filesize INTEGER NOT NULL, destination TEXT NOT NULL, filetype TEXT NOT NULL, "
        "hasfork BOOL NOT NULL, root TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER)",
        "DELETE FROM schema_version",
        "INSERT INTO schema_version (version) VALUES (1)",
    };
}

void RestoreQueueDatabase::recoverCorruptDatabase() {
    deleteAndReopen();
}

}  // namespace tavi
