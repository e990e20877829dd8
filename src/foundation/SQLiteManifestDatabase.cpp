#include "foundation/SQLiteManifestDatabase.h"

namespace tavi {

namespace {

std::string createPatchesTable(const std::string& name) {
    return "CREATE TABLE " + name +
           " (file_id INTEGER NOT NULL, backuptime INTEGER NOT NULL, mtime INTEGER NOT NULL, "
           "ctime INTEGER NOT NULL, filesize INTEGER NOT NULL, compressedsize INTEGER NOT NULL, "
           "hash BLOB NOT NULL, patchsize INTEGER NOT NULL, attribs INTEGER NOT NULL, PRIMARY "
           "KEY (file_id, backuptime))";
}

}  // namespace

SQLiteManifestDatabase::SQLiteManifestDatabase() : QVRDatabase("SQLiteManifestDatabase") {}

int SQLiteManifestDatabase::currentSchemaVersion() const {
    return 5;
}

// A new file passes through every version, unlike the other databases.
std::vector<std::string> SQLiteManifestDatabase::commandsToUpgradeFromVersion(int version) const {
    switch (version) {
        case 0:
            return {
                "CREATE TABLE user (key TEXT NOT NULL PRIMARY KEY, value)",
                "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY)",
                createPatchesTable("patches"),
                createPatchesTable("deleted_patches"),
                "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER)",
                "DELETE FROM schema_version",
                "INSERT INTO schema_version (version) VALUES (1)",
            };
        case 1:
            return {
                "CREATE TABLE restoring_files (filename TEXT NOT NULL, epoch INTEGER NOT NULL, "
                "filesize INTEGER NOT NULL, destination TEXT NOT NULL)",
                "DELETE FROM schema_version",
                "INSERT INTO schema_version (version) VALUES (2)",
            };
        case 2:
            return {
                "ALTER TABLE restoring_files ADD COLUMN filetype TEXT NOT NULL DEFAULT ''",
                "ALTER TABLE restoring_files ADD COLUMN hasfork BOOL NOT NULL DEFAULT FALSE",
                "DELETE FROM schema_version",
                "INSERT INTO schema_version (version) VALUES (3)",
            };
        case 3:
            return {
                // A queue belongs to the user who saved it and to the folder it restores into.
                // Rows from before could be resumed by anyone into anywhere: they go.
                "DELETE FROM restoring_files",
                "ALTER TABLE restoring_files ADD COLUMN owner INTEGER NOT NULL DEFAULT -1",
                "ALTER TABLE restoring_files ADD COLUMN root TEXT NOT NULL DEFAULT ''",
                "DELETE FROM schema_version",
                "INSERT INTO schema_version (version) VALUES (4)",
            };
        case 4:
            return {
                // The backup time of the file's newest version in patches, NULL when it has
                // none: change detection's whole comparison reads it with the names instead of
                // grouping every version by file.
                "ALTER TABLE files ADD COLUMN newest_backuptime INTEGER",
                "UPDATE files SET newest_backuptime = (SELECT MAX(backuptime) FROM patches WHERE "
                "file_id = files.rowid)",
                "DELETE FROM schema_version",
                "INSERT INTO schema_version (version) VALUES (5)",
            };
        default:
            return {};
    }
}

void SQLiteManifestDatabase::recoverCorruptDatabase() {
    deleteAndReopen();
}

}  // namespace tavi
