#include "foundation/ScanCacheDatabase.h"

#include "foundation/QVRLog.h"
#include "foundation/SQLiteException.h"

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

// Every way a row leaves the catalogue (the updater, the churn engine, a removed set, a run
// that found the file gone) passes here, so no deletion of a sent file is missed.
const char* const kRemovedTrigger =
    "CREATE TRIGGER files_removed AFTER DELETE ON files WHEN OLD.sent BEGIN INSERT OR IGNORE INTO "
    "removed (path) SELECT CASE WHEN path = '/' THEN '/' || OLD.filename ELSE path || '/' || "
    "OLD.filename END FROM paths WHERE rowid = OLD.path_id; END";

// Rows left without a holder (a set's links gone, a file's row gone, a file out of the tree)
// are what cleanup() takes away; it runs only after one of these.
const char* const kCleanupTrigger =
    "CREATE TRIGGER files_deleted_cleanup AFTER DELETE ON files WHEN NOT EXISTS (SELECT 1 FROM "
    "bookkeeping WHERE key = 'needs_cleanup') BEGIN INSERT INTO bookkeeping VALUES "
    "('needs_cleanup', 1); END";
const char* const kUnlinkTrigger =
    "CREATE TRIGGER files_sets_deleted_cleanup AFTER DELETE ON files_sets WHEN NOT EXISTS "
    "(SELECT 1 FROM bookkeeping WHERE key = 'needs_cleanup') BEGIN INSERT INTO bookkeeping "
    "VALUES ('needs_cleanup', 1); END";

// The run's totals, kept once counted (ScanCache::countFiles, size): a size counts when it is
// known (0 or more). One UPDATE a key: a list of keys (IN) has SQLite build a temporary table for
// every row, whose pages the allocator then took from the kernel and gave back each time.
const char* const kCountInsertTrigger =
    "CREATE TRIGGER files_counted_in AFTER INSERT ON files BEGIN UPDATE bookkeeping SET value = "
    "value + 1 WHERE key = 'file_count'; UPDATE bookkeeping SET value = value + "
    "MAX(COALESCE(NEW.size, 0), 0) WHERE key = 'total_size'; END";
const char* const kCountDeleteTrigger =
    "CREATE TRIGGER files_counted_out AFTER DELETE ON files BEGIN UPDATE bookkeeping SET value = "
    "value - 1 WHERE key = 'file_count'; UPDATE bookkeeping SET value = value - "
    "MAX(COALESCE(OLD.size, 0), 0) WHERE key = 'total_size'; END";
const char* const kCountSizeTrigger =
    "CREATE TRIGGER files_size_counted AFTER UPDATE OF size ON files BEGIN UPDATE bookkeeping SET "
    "value = value + MAX(COALESCE(NEW.size, 0), 0) - MAX(COALESCE(OLD.size, 0), 0) WHERE key = "
    "'total_size'; END";

// A row's id is never given again, not even after the newest row went: a run marks the rows it
// sent by their ids, and a file catalogued while the run sends must not take one of them.
const char* const kFilesTable =
    "CREATE TABLE files (filename TEXT NOT NULL, path_id INTEGER NOT NULL, size INTEGER, dirty "
    "INTEGER, filesystem BOOL NOT NULL DEFAULT FALSE, sent BOOL NOT NULL DEFAULT FALSE, id "
    "INTEGER PRIMARY KEY AUTOINCREMENT, UNIQUE(filename, path_id))";
const char* const kUnsettledIndex =
    "CREATE INDEX files_unsettled_idx ON files(path_id) WHERE dirty IS NOT NULL OR sent = 0";
const char* const kSizeUnknownIndex =
    "CREATE INDEX files_size_unknown_idx ON files(path_id) WHERE size IS NULL OR size < 0";
const char* const kPathIdIndex = "CREATE INDEX files_path_id_idx ON files(path_id)";

// The category map's lines of set members, kept by ScanCache until membership changes: a link
// made, changed or dropped, a linked file's row gone, renamed or (on a reused row id) back, a
// folder renamed. An INSERT OR IGNORE of an existing link fires nothing, and nothing fires while
// no lines are kept.
std::vector<std::string> setMemberTriggers() {
    const std::string kept = "EXISTS (SELECT 1 FROM set_member_lines)";
    const std::string drop = " BEGIN DELETE FROM set_member_lines; END";
    auto linked = [&](const char* row) {
        return kept + " AND EXISTS (SELECT 1 FROM files_sets WHERE file_id = " + row + ".rowid)";
    };
    return {
        "CREATE TRIGGER set_members_linked AFTER INSERT ON files_sets WHEN " + kept + drop,
        "CREATE TRIGGER set_members_unlinked AFTER DELETE ON files_sets WHEN " + kept + drop,
        "CREATE TRIGGER set_members_relinked AFTER UPDATE ON files_sets WHEN " + kept + drop,
        "CREATE TRIGGER set_members_gone AFTER DELETE ON files WHEN " + linked("OLD") + drop,
        "CREATE TRIGGER set_members_back AFTER INSERT ON files WHEN " + linked("NEW") + drop,
        "CREATE TRIGGER set_members_renamed AFTER UPDATE OF filename, path_id ON files WHEN " +
            linked("OLD") + drop,
        "CREATE TRIGGER set_members_moved AFTER UPDATE OF path ON paths WHEN " + kept + drop,
    };
}

void runPragma(sqlite3* handle, const char* pragma) {
    char* error = nullptr;
    if (sqlite3_exec(handle, pragma, nullptr, nullptr, &error) != SQLITE_OK) {
        QVRLogWarning("Could not apply %s to the scan cache: %s", pragma, error ? error : "");
    }
    sqlite3_free(error);
}

// With a write-ahead log a commit appends the changed pages and waits for no disk (the log is
// synced at checkpoints, and the file stays consistent after a power loss); a longer log between
// checkpoints syncs less often. The cache can be rebuilt, and whoever needs a commit to be durable
// syncs the log itself (ScanCache). The log needs shared memory between processes, which holds on
// one host. Pages of 4 KiB, the kernel's, keep a pass over a table to a quarter of the reads that
// 1 KiB pages took; page size only counts for a file that is still empty (enlargePages() rebuilds
// an older one). A connection keeps up to 16 MiB of pages, so the tables a run reads again stay in
// memory.
void configureConnection(sqlite3* handle) {
    runPragma(handle, "PRAGMA page_size=4096");
    runPragma(handle, "PRAGMA journal_mode=WAL");
    runPragma(handle, "PRAGMA synchronous=NORMAL");
    runPragma(handle, "PRAGMA wal_autocheckpoint=10000");
    runPragma(handle, "PRAGMA cache_size=-16384");
}

}  // namespace

ScanCacheDatabase::ScanCacheDatabase() : QVRDatabase("ScanCacheDatabase") {
    addConnectionOpenedHook(configureConnection);
}

int ScanCacheDatabase::currentSchemaVersion() const {
    return 7;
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
        case 2:
            return {
                // Whether the manifest holds a current version of the file: a run looks only at
                // the rows that are dirty or unsent, through the partial index.
                "ALTER TABLE files ADD COLUMN sent BOOL NOT NULL DEFAULT FALSE",
                kUnsettledIndex,
                kSizeUnknownIndex,
                kPathIdIndex,
                // The paths of sent files that left the catalogue, until a run records their
                // deletion; and what the run's bookkeeping was last made against.
                "CREATE TABLE removed (path TEXT NOT NULL PRIMARY KEY)",
                "CREATE TABLE bookkeeping (key TEXT NOT NULL PRIMARY KEY, value)",
                kRemovedTrigger,
                kCleanupTrigger,
                kUnlinkTrigger,
                kCountInsertTrigger,
                kCountDeleteTrigger,
                kCountSizeTrigger,
                // Whatever an older version left behind is tidied once.
                "INSERT INTO bookkeeping VALUES ('needs_cleanup', 1)",
                "DELETE FROM schema_version",
                "INSERT INTO schema_version (version) VALUES (3)",
            };
        case 3:
            return {
                "DROP TRIGGER files_counted_in",
                kCountInsertTrigger,
                "DROP TRIGGER files_counted_out",
                kCountDeleteTrigger,
                "DELETE FROM schema_version",
                "INSERT INTO schema_version (version) VALUES (4)",
            };
        case 4:
            // The rows keep their ids, which become ids never given again. The views and
            // triggers that name the table go with it and come back.
            return {
                "DROP VIEW set_files",
                "DROP VIEW full_paths",
                "ALTER TABLE files RENAME TO files_before_ids",
                kFilesTable,
                "INSERT INTO files (id, filename, path_id, size, dirty, filesystem, sent) SELECT "
                "rowid, filename, path_id, size, dirty, filesystem, sent FROM files_before_ids",
                "DROP TABLE files_before_ids",
                kUnsettledIndex,
                kSizeUnknownIndex,
                kPathIdIndex,
                kSetFilesView,
                kFullPathsView,
                kRemovedTrigger,
                kCleanupTrigger,
                kCountInsertTrigger,
                kCountDeleteTrigger,
                kCountSizeTrigger,
                "DELETE FROM schema_version",
                "INSERT INTO schema_version (version) VALUES (5)",
            };
        case 5: {
            std::vector<std::string> commands = {
                "CREATE TABLE set_member_lines (bytes BLOB NOT NULL)"};
            for (std::string& trigger : setMemberTriggers()) commands.push_back(std::move(trigger));
            commands.insert(commands.end(), {"DELETE FROM schema_version",
                                             "INSERT INTO schema_version (version) VALUES (6)"});
            return commands;
        }
        case 6:
            // The file as it was read for a version sent (the version's backup time), by path:
            // a full scan empties the catalogue, and what was sent stays what it was. The paths
            // of an earlier version have none.
            return {
                "CREATE TABLE read_identities (path TEXT NOT NULL PRIMARY KEY, backup_time "
                "INTEGER NOT NULL, modified INTEGER NOT NULL, modified_ns INTEGER NOT NULL, "
                "changed INTEGER NOT NULL, changed_ns INTEGER NOT NULL, size INTEGER NOT NULL, "
                "inode INTEGER NOT NULL, device INTEGER NOT NULL) WITHOUT ROWID",
                "DELETE FROM schema_version",
                "INSERT INTO schema_version (version) VALUES (7)",
            };
        default:
            return {};
    }
}

// A file made with 1 KiB pages is rewritten once. The log must be left for that, which only a
// connection alone on the file may do: with another process on it, the next opening tries again.
void ScanCacheDatabase::enlargePages() {
    if (executeScalar("PRAGMA page_size") >= kPageSize) return;
    try {
        // Refused, or left at "wal", while another connection has the file open.
        auto mode = executeQuery("PRAGMA journal_mode=DELETE");
        const bool alone = mode.nextRow() && mode.stringForIndex(0) == "delete";
        mode.finalize();
        if (alone) {
            executeUpdate("PRAGMA page_size=" + std::to_string(kPageSize));
            executeUpdate("VACUUM");
            QVRLogInfo("Rebuilt the scan cache with pages of %d bytes", kPageSize);
        }
    } catch (const SQLiteException& e) {
        QVRLogWarning("The scan cache keeps its small pages until a later opening: %s", e.what());
    }
    runPragma(db(), "PRAGMA journal_mode=WAL");
}

void ScanCacheDatabase::recoverCorruptDatabase() {
    deleteAndReopen();
    recreated_ = true;
}

}  // namespace tavi
