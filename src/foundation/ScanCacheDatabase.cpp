#include "foundation/ScanCacheDatabase.h"

#include "foundation/QVRLog.h"

namespace tavi {

namespace {

// A file refers to its folder by the paths row id; the full path joins folder and name with "/",
// except in the root folder "/", which already ends in one.
const char* const kSetFilesView =
    "CREATE VIEW set_files AS SELECT f.rowid AS file_id, fs.set_id AS set_id, p.path || '/' || "
    "f.filename AS fullpath, f.size AS size FROM files f, files_sets fs, paths p WHERE f.rowid = "
    "fs.file_id AND p.rowid = f.path_id AND p.path != '/' UNION ALL SELECT f.rowid AS file_id, "
    "fs.set_id AS set_id, p.path || f.filename AS fullpath, f.size AS size FROM files f, "
    "files_sets fs, paths p WHERE f.rowid = fs.file_id AND p.rowid = f.path_id AND p.path = '/'";

const char* const kFullPathsView =
    "CREATE VIEW full_paths AS SELECT files.rowid as file_id, paths.path || '/' || "
    "files.filename as fullpath, files.path_id as path_id, files.size as size, files.dirty as "
    "dirty, files.filesystem as filesystem FROM files, paths WHERE files.path_id = paths.rowid "
    "AND paths.path != '/' UNION ALL SELECT files.rowid as file_id, paths.path || files.filename "
    "as fullpath, files.path_id as path_id, files.size as size, files.dirty as dirty, "
    "files.filesystem as filesystem FROM files, paths WHERE files.path_id = paths.rowid AND "
    "paths.path = '/'";

void runPragma(sqlite3* handle, const char* pragma) {
    char* error = nullptr;
    if (sqlite3_exec(handle, pragma, nullptr, nullptr, &error) != SQLITE_OK) {
        QVRLogWarning("Could not apply %s to the scan cache: %s", pragma, error ? error : "");
    }
    sqlite3_free(error);
}

// The churn engine commits a few dozen rows at a time, a million files in tens of thousands of
// transactions, so the cost of a commit rules a full scan. With a write-ahead log a commit
// appends the changed pages and waits for no disk (the log is synced at checkpoints, and the
// file stays consistent after a power loss); small pages keep those appends short, since each
// commit touches a few pages of every index; a longer log between checkpoints syncs less often.
// The cache can be rebuilt, and whoever needs a commit to be durable syncs the log itself
// (ScanCache). Page size only counts for a file that is still empty. The log needs shared memory
// between processes, which holds on one host.
void configureConnection(sqlite3* handle) {
    runPragma(handle, "PRAGMA page_size=1024");
    runPragma(handle, "PRAGMA journal_mode=WAL");
    runPragma(handle, "PRAGMA synchronous=NORMAL");
    runPragma(handle, "PRAGMA wal_autocheckpoint=10000");
}

}  // namespace

ScanCacheDatabase::ScanCacheDatabase() : QVRDatabase("ScanCacheDatabase") {
    addConnectionOpenedHook(configureConnection);
}

int ScanCacheDatabase::currentSchemaVersion() const {
    return 2;
}

std::vector<std::string> ScanCacheDatabase::commandsToUpgradeFromVersion(int version) const {
    switch (version) {
        case 0:
            return {
                "CREATE TABLE paths (path TEXT NOT NULL PRIMARY KEY)",
                "CREATE TABLE files (filename TEXT NOT NULL, path_id INTEGER NOT NULL, size "
                "INTEGER, dirty INTEGER, filesystem BOOL NOT NULL DEFAULT FALSE, PRIMARY "
                "KEY(filename, path_id))",
                "CREATE TABLE files_sets (file_id INTEGER, set_id INTEGER, PRIMARY KEY(file_id, "
                "set_id))",
                "CREATE INDEX files_sets_set_id_idx ON files_sets(set_id)",
                kSetFilesView,
                kFullPathsView,
                "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER)",
                "DELETE FROM schema_version",
                "INSERT INTO schema_version (version) VALUES (2)",
            };
        case 1:
            return {
                "DROP VIEW set_files",        kSetFilesView,
                "DROP VIEW full_paths",       kFullPathsView,
                "DELETE FROM schema_version", "INSERT INTO schema_version (version) VALUES (2)",
            };
        default:
            return {};
    }
}

void ScanCacheDatabase::recoverCorruptDatabase() {
    deleteAndReopen();
    recreated_ = true;
}

}  // namespace tavi
