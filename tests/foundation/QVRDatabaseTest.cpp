/*
 * Tests how each QVRDatabase subclass builds, upgrades and recovers its SQLite file. Each case
 * opens a file with kFileMode, runs setup, and then compares sqlite_master with the expected
 * CREATE text, the schema_version row and the file mode. Files from earlier releases are built
 * from plain SQL by makeFile, and standard error is captured to check what setup logged. Further
 * tests cover damaged files, a lock held by another connection, a newer version left as it is, and
 * two threads creating one file at the same time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "foundation/ConfigurationDatabase.h"
#include "foundation/DatabaseTestSupport.h"
#include "foundation/HistoryDatabase.h"
#include "foundation/QVRDatabase.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteManifestDatabase.h"
#include "foundation/ScanCacheDatabase.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

// sqlite_master as "type name: sql", the text SQLite keeps of each CREATE statement.
std::vector<std::string> schemaOf(SQLiteDatabase& db) {
    // Sorted by type and then name, so the result does not depend on creation order. Rows with
    // NULL sql, such as SQLite's automatic indexes, are left out.
    std::vector<std::string> entries;
    auto rows = db.executeQuery(
        "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type, name");
    while (rows.nextRow()) {
        entries.push_back(*rows.stringForIndex(0) + " " + *rows.stringForIndex(1) + ": " +
                          *rows.stringForIndex(2));
    }
    return entries;
}

// SQLite keeps "CREATE TABLE IF NOT EXISTS x" as "CREATE TABLE x".
std::string stored(std::string sql) {
    // Only the first occurrence is removed; "CREATE TABLE IF NOT EXISTS nodes (...)" becomes
    // "CREATE TABLE nodes (...)".
    const std::string clause = "IF NOT EXISTS ";
    if (auto at = sql.find(clause); at != std::string::npos) sql.erase(at, clause.size());
    return sql;
}

// Builds a file of an earlier release with plain SQL.
void makeFile(const std::string& path, const std::vector<std::string>& statements) {
    // Statements run in the order given, and no schema_version is added unless listed. The file
    // holds exactly what the list describes.
    SQLiteDatabase db;
    db.open(path);
    for (const std::string& sql : statements) db.executeUpdate(sql);
}

// Points standard error, where log lines go, at a file for the life of the object.
class StderrCapture {
  public:
    // Saves the current descriptor 2 with dup, points descriptor 2 at the truncated file and
    // closes the now-extra descriptor. Only writes that go through descriptor 2 are captured.
    explicit StderrCapture(std::string path) : path_(std::move(path)) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved_ = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Puts the saved descriptor back as standard error and closes the copy.
    ~StderrCapture() {
        dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // Reads the file as it stands, so it can be called while the capture is still in effect.
    std::string text() const { return readFile(path_); }

  private:
    std::string path_;
    int saved_;
};

// Both branches join folder and file name. The first adds '/' between them; the second is for
// files directly in '/', where that would give "//a". So '/home' with 'b' gives '/home/b', and '/'
// with 'a' gives '/a'.
const std::string kSetFilesView =
    "CREATE VIEW set_files AS SELECT f.rowid AS file_id, fs.set_id AS set_id, p.path || '/' || "
    "f.filename AS fullpath, f.size AS size FROM files f, files_sets fs, paths p WHERE f.rowid = "
    "fs.file_id AND p.rowid = f.path_id AND p.path != '/' UNION ALL SELECT f.rowid AS file_id, "
    "fs.set_id AS set_id, p.path || f.filename AS fullpath, f.size AS size FROM files f, "
    "files_sets fs, paths p WHERE f.rowid = fs.file_id AND p.rowid = f.path_id AND p.path = '/'";
// Same two-branch join as set_files, with the other columns of files carried along.
const std::string kFullPathsView =
    "CREATE VIEW full_paths AS SELECT files.rowid as file_id, paths.path || '/' || "
    "files.filename as fullpath, files.path_id as path_id, files.size as size, files.dirty as "
    "dirty, files.filesystem as filesystem FROM files, paths WHERE files.path_id = paths.rowid "
    "AND paths.path != '/' UNION ALL SELECT files.rowid as file_id, paths.path || files.filename "
    "as fullpath, files.path_id as path_id, files.size as size, files.dirty as dirty, "
    "files.filesystem as filesystem FROM files, paths WHERE files.path_id = paths.rowid AND "
    "paths.path = '/'";
// Column list shared by patches and deleted_patches, so both tables must keep identical text after
// the table name.
const std::string kPatchesColumns =
    " (file_id INTEGER NOT NULL, backuptime INTEGER NOT NULL, mtime INTEGER NOT NULL, ctime "
    "INTEGER NOT NULL, filesize INTEGER NOT NULL, compressedsize INTEGER NOT NULL, hash BLOB NOT "
    "NULL, patchsize INTEGER NOT NULL, attribs INTEGER NOT NULL, PRIMARY KEY (file_id, "
    "backuptime))";

// File name, a factory for the subclass, the version setup must reach, and the expected schemaOf
// output in its sorted order.
struct SchemaCase {
    std::string file;
    std::function<std::unique_ptr<QVRDatabase>()> make;
    int version;
    std::vector<std::string> schema;
};

// Order matters: later tests take index 1 for the scan cache, 2 for history and 3 for the
// manifest.
std::vector<SchemaCase> schemaCases() {
    return {
        {"state.db",
         [] { return std::make_unique<ConfigurationDatabase>(); },
         2,
         {
             "table nodes: " + stored("CREATE TABLE IF NOT EXISTS nodes (path TEXT NOT NULL "
                                      "PRIMARY KEY, state INTEGER)"),
             "table schema_version: " +
                 stored("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER)"),
             "table sets: " + stored("CREATE TABLE IF NOT EXISTS sets (id INTEGER PRIMARY KEY, "
                                     "name TEXT, query TEXT, scope TEXT, active INTEGER)"),
             "table settings: " + stored("CREATE TABLE IF NOT EXISTS settings (key TEXT NOT NULL "
                                         "PRIMARY KEY, value TEXT)"),
         }},
        {"cache.db",
         [] { return std::make_unique<ScanCacheDatabase>(); },
         7,
         {
             "index files_path_id_idx: CREATE INDEX files_path_id_idx ON files(path_id)",
             "index files_sets_set_id_idx: CREATE INDEX files_sets_set_id_idx ON "
             "files_sets(set_id)",
             "index files_size_unknown_idx: CREATE INDEX files_size_unknown_idx ON files(path_id) "
             "WHERE size IS NULL OR size < 0",
             "index files_unsettled_idx: CREATE INDEX files_unsettled_idx ON files(path_id) WHERE "
             "dirty IS NOT NULL OR sent = 0",
             "table bookkeeping: CREATE TABLE bookkeeping (key TEXT NOT NULL PRIMARY KEY, value)",
             "table files: CREATE TABLE files (filename TEXT NOT NULL, path_id INTEGER NOT NULL, "
             "size INTEGER, dirty INTEGER, filesystem BOOL NOT NULL DEFAULT FALSE, sent BOOL NOT "
             "NULL DEFAULT FALSE, id INTEGER PRIMARY KEY AUTOINCREMENT, UNIQUE(filename, "
             "path_id))",
             "table files_sets: CREATE TABLE files_sets (file_id INTEGER, set_id INTEGER, PRIMARY "
             "KEY(file_id, set_id))",
             "table paths: CREATE TABLE paths (path TEXT NOT NULL PRIMARY KEY)",
             "table read_identities: CREATE TABLE read_identities (path TEXT NOT NULL PRIMARY "
             "KEY, backup_time INTEGER NOT NULL, modified INTEGER NOT NULL, modified_ns INTEGER "
             "NOT NULL, changed INTEGER NOT NULL, changed_ns INTEGER NOT NULL, size INTEGER NOT "
             "NULL, inode INTEGER NOT NULL, device INTEGER NOT NULL) WITHOUT ROWID",
             "table removed: CREATE TABLE removed (path TEXT NOT NULL PRIMARY KEY)",
             "table schema_version: " +
                 stored("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER)"),
             "table set_member_lines: CREATE TABLE set_member_lines (bytes BLOB NOT NULL)",
             "table sqlite_sequence: CREATE TABLE sqlite_sequence(name,seq)",
             "trigger files_counted_in: CREATE TRIGGER files_counted_in AFTER INSERT ON files "
             "BEGIN UPDATE bookkeeping SET value = value + 1 WHERE key = 'file_count'; UPDATE "
             "bookkeeping SET value = value + MAX(COALESCE(NEW.size, 0), 0) WHERE key = "
             "'total_size'; END",
             "trigger files_counted_out: CREATE TRIGGER files_counted_out AFTER DELETE ON files "
             "BEGIN UPDATE bookkeeping SET value = value - 1 WHERE key = 'file_count'; UPDATE "
             "bookkeeping SET value = value - MAX(COALESCE(OLD.size, 0), 0) WHERE key = "
             "'total_size'; END",
             "trigger files_deleted_cleanup: CREATE TRIGGER files_deleted_cleanup AFTER DELETE ON "
             "files WHEN NOT EXISTS (SELECT 1 FROM bookkeeping WHERE key = 'needs_cleanup') BEGIN "
             "INSERT INTO bookkeeping VALUES ('needs_cleanup', 1); END",
             "trigger files_removed: CREATE TRIGGER files_removed AFTER DELETE ON files WHEN "
             "OLD.sent BEGIN INSERT OR IGNORE INTO removed (path) SELECT CASE WHEN path = '/' "
             "THEN '/' || OLD.filename ELSE path || '/' || OLD.filename END FROM paths WHERE rowid "
             "= OLD.path_id; END",
             "trigger files_sets_deleted_cleanup: CREATE TRIGGER files_sets_deleted_cleanup AFTER "
             "DELETE ON files_sets WHEN NOT EXISTS (SELECT 1 FROM bookkeeping WHERE key = "
             "'needs_cleanup') BEGIN INSERT INTO bookkeeping VALUES ('needs_cleanup', 1); END",
             "trigger files_size_counted: CREATE TRIGGER files_size_counted AFTER UPDATE OF size "
             "ON files BEGIN UPDATE bookkeeping SET value = value + MAX(COALESCE(NEW.size, 0), 0) "
             "- MAX(COALESCE(OLD.size, 0), 0) WHERE key = 'total_size'; END",
             "trigger set_members_back: CREATE TRIGGER set_members_back AFTER INSERT ON files "
             "WHEN EXISTS (SELECT 1 FROM set_member_lines) AND EXISTS (SELECT 1 FROM files_sets "
             "WHERE file_id = NEW.rowid) BEGIN DELETE FROM set_member_lines; END",
             "trigger set_members_gone: CREATE TRIGGER set_members_gone AFTER DELETE ON files "
             "WHEN EXISTS (SELECT 1 FROM set_member_lines) AND EXISTS (SELECT 1 FROM files_sets "
             "WHERE file_id = OLD.rowid) BEGIN DELETE FROM set_member_lines; END",
             "trigger set_members_linked: CREATE TRIGGER set_members_linked AFTER INSERT ON "
             "files_sets WHEN EXISTS (SELECT 1 FROM set_member_lines) BEGIN DELETE FROM "
             "set_member_lines; END",
             "trigger set_members_moved: CREATE TRIGGER set_members_moved AFTER UPDATE OF path ON "
             "paths WHEN EXISTS (SELECT 1 FROM set_member_lines) BEGIN DELETE FROM "
             "set_member_lines; END",
             "trigger set_members_relinked: CREATE TRIGGER set_members_relinked AFTER UPDATE ON "
             "files_sets WHEN EXISTS (SELECT 1 FROM set_member_lines) BEGIN DELETE FROM "
             "set_member_lines; END",
             "trigger set_members_renamed: CREATE TRIGGER set_members_renamed AFTER UPDATE OF "
             "filename, path_id ON files WHEN EXISTS (SELECT 1 FROM set_member_lines) AND EXISTS "
             "(SELECT 1 FROM files_sets WHERE file_id = OLD.rowid) BEGIN DELETE FROM "
             "set_member_lines; END",
             "trigger set_members_unlinked: CREATE TRIGGER set_members_unlinked AFTER DELETE ON "
             "files_sets WHEN EXISTS (SELECT 1 FROM set_member_lines) BEGIN DELETE FROM "
             "set_member_lines; END",
             "view full_paths: " + kFullPathsView,
             "view set_files: " + kSetFilesView,
         }},
        {"history.db",
         [] { return std::make_unique<HistoryDatabase>(); },
         2,
         {
             "index files_filename_idx: CREATE INDEX files_filename_idx ON files(filename)",
             "table backup_files: CREATE TABLE backup_files (id INTEGER PRIMARY KEY,backup_id "
             "INTEGER NOT NULL,file_id INTEGER NOT NULL,flags INTEGER NOT NULL,patch_size "
             "INTEGER NOT NULL,file_size INTEGER NOT NULL,prepare_time INTEGER NOT "
             "NULL,send_time INTEGER NOT NULL,mtime INTEGER NOT NULL)",
             "table backups: CREATE TABLE backups (id INTEGER PRIMARY KEY,start_date INTEGER NOT "
             "NULL,end_date INTEGER,result INTEGER,files INTEGER,size INTEGER,failures INTEGER)",
             "table files: CREATE TABLE files (id INTEGER PRIMARY KEY,filename TEXT NOT NULL "
             "UNIQUE)",
             "table schema_version: " +
                 stored("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER)"),
         }},
        {"manifest.db",
         [] { return std::make_unique<SQLiteManifestDatabase>(); },
         5,
         {
             "table deleted_patches: CREATE TABLE deleted_patches" + kPatchesColumns,
             "table files: CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY, "
             "newest_backuptime INTEGER)",
             "table patches: CREATE TABLE patches" + kPatchesColumns,
             // ALTER TABLE appends the new columns to the kept text.
             "table restoring_files: CREATE TABLE restoring_files (filename TEXT NOT NULL, epoch "
             "INTEGER NOT NULL, filesize INTEGER NOT NULL, destination TEXT NOT NULL, filetype "
             "TEXT NOT NULL DEFAULT '', hasfork BOOL NOT NULL DEFAULT FALSE, owner INTEGER NOT "
             "NULL DEFAULT -1, root TEXT NOT NULL DEFAULT '')",
             "table schema_version: " +
                 stored("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER)"),
             "table user: CREATE TABLE user (key TEXT NOT NULL PRIMARY KEY, value)",
         }},
    };
}

// Opens the file with kFileMode, runs setup to create or upgrade it, and returns the object to the
// caller.
std::unique_ptr<QVRDatabase> openAndSetUp(std::unique_ptr<QVRDatabase> db,
                                          const std::string& path) {
    db->open(path, QVRDatabase::kFileMode);
    db->setup();
    return db;
}

TEST(QVRDatabaseTest, NewFilesGetTheirSchemaVersionAndMode) {
    for (const SchemaCase& c : schemaCases()) {
        SCOPED_TRACE(c.file);
        ScopedTaviRoot root;
        auto db = openAndSetUp(c.make(), root / c.file);
        // The schema must match exactly, so any extra table, index, trigger or view fails.
        EXPECT_EQ(schemaOf(*db), c.schema);
        EXPECT_EQ(db->readSchemaVersion(), c.version);
        // Exactly one version row, so setup did not insert a second on creation.
        EXPECT_EQ(db->executeScalar("SELECT count(*) FROM schema_version"), 1);
        struct stat info {};
        ASSERT_EQ(stat((root / c.file).c_str(), &info), 0);
        // Only the permission bits are compared, and they must read 0660.
        EXPECT_EQ(info.st_mode & 07777, 0660u);

        // Opening it again changes nothing.
        auto again = openAndSetUp(c.make(), root / c.file);
        EXPECT_EQ(schemaOf(*again), c.schema);
    }
}

TEST(QVRDatabaseTest, CreationAndUpgradesAreLogged) {
    ScopedTaviRoot root;
    std::string log;
    {
        StderrCapture capture(root / "log");
        // Both files are new, so each logs its creation; the manifest also logs upgrades.
        openAndSetUp(std::make_unique<ScanCacheDatabase>(), root / "cache.db");
        openAndSetUp(std::make_unique<SQLiteManifestDatabase>(), root / "manifest.db");
        // Read inside the block, before the destructor hands standard error back.
        log = capture.text();
    }
    EXPECT_NE(log.find("Creating ScanCacheDatabase"), std::string::npos) << log;
    const size_t created = log.find("Creating SQLiteManifestDatabase");
    const size_t from1 = log.find("Upgrading SQLiteManifestDatabase from version 1");
    const size_t from2 = log.find("Upgrading SQLiteManifestDatabase from version 2");
    EXPECT_NE(created, std::string::npos) << log;
    // A new manifest file is created first and then upgraded from version 1 and then from version
    // 2, in that order.
    EXPECT_LT(created, from1);
    EXPECT_LT(from1, from2);
    EXPECT_NE(from2, std::string::npos) << log;
}

TEST(QVRDatabaseTest, NewStateFileIsWarnedNowWithSixDecimals) {
    ScopedTaviRoot root;
    // time() drops fractions, so before is at most the stored value.
    const double before = static_cast<double>(time(nullptr));
    auto db = openAndSetUp(std::make_unique<ConfigurationDatabase>(), root / "state.db");
    // The stored value can carry up to a second's fraction past the last whole second, hence the +
    // 1.
    const double after = static_cast<double>(time(nullptr)) + 1;
    auto rows =
        db->executeQuery("SELECT value FROM settings WHERE key = 'QVRSchedulingAlertDateKey'");
    ASSERT_TRUE(rows.nextRow());
    const std::string value = *rows.stringForIndex(0);
    const size_t point = value.find('.');
    ASSERT_NE(point, std::string::npos) << value;
    // Exactly six digits after the point, as in "123.456789".
    EXPECT_EQ(value.size() - point - 1, 6u) << value;
    const double seconds = std::stod(value);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST(QVRDatabaseTest, StateFileOfAnEarlierReleaseGetsTheNewKeyNames) {
    // 23 suffixes. Each is stored under "Tavi" plus the suffix, with the suffix as its value, and
    // after the upgrade must sit under "QVR" plus the suffix with the same value.
    const char* const suffixes[] = {
        "UsernameKey",
        "PasswordKey",
        "MachineIdKey",
        "CachedQuotaKey",
        "NeedFullScanKey",
        "DontShowStatusInMenuBarKey",
        "EncryptionTypeKey",
        "PrivateKeyKey",
        "SetupRunAssistantOnNextLaunchKey",
        "StatusWindowOpenOnStatusLaunchKey",
        "ReloadWatcherConfigKey",
        "NeedToSetEncryptionOnMarovinKey",
        "AlreadyDidFirstScanKey",
        "OtherMachineUsageKey",
        "StatusNeedsToRestartForUpdateKey",
        "SilentyInstallUpdatesKey",
        "OfferedToInstallVersionKey",
        "CachedFilesConfiguredKey",
        "CachedBytesConfiguredKey",
        "SchedulingAutomaticKey",
        "SchedulingAutomaticIdleTimeKey",
        "SchedulingDailyKey",
        "SchedulingDailyTimeKey",
    };
    ScopedTaviRoot root;
    std::vector<std::string> oldFile = {
        "CREATE TABLE nodes (path TEXT NOT NULL PRIMARY KEY, state INTEGER)",
        "CREATE TABLE sets (id INTEGER PRIMARY KEY, name TEXT, query TEXT, scope TEXT, active "
        "INTEGER)",
        "CREATE TABLE settings (key TEXT NOT NULL PRIMARY KEY, value TEXT)",
        "CREATE TABLE schema_version (version INTEGER)",
        "INSERT INTO schema_version VALUES (1)",
        "INSERT INTO nodes VALUES ('/home', 1)",
        // A key made of a prefix and a suffix keeps its old name.
        "INSERT INTO settings VALUES ('TaviOfferedToInstallVersionKey3.1', 'yes')",
    };
    for (const char* suffix : suffixes) {
        oldFile.push_back(std::string("INSERT INTO settings VALUES ('Tavi") + suffix + "', '" +
                          suffix + "')");
    }
    // The file is at version 1 and has only the four tables that release had.
    makeFile(root / "state.db", oldFile);

    auto db = openAndSetUp(std::make_unique<ConfigurationDatabase>(), root / "state.db");
    // Version 1 is upgraded to 2.
    EXPECT_EQ(db->readSchemaVersion(), 2);
    for (const char* suffix : suffixes) {
        EXPECT_EQ(db->executeScalar("SELECT count(*) FROM settings WHERE key = ? AND value = ?",
                                    {std::string("QVR") + suffix, suffix}),
                  1)
            << suffix;
    }
    // 23 matches the suffix list, so the key ending in "3.1" was not renamed along with the
    // others.
    EXPECT_EQ(db->executeScalar("SELECT count(*) FROM settings WHERE key LIKE 'QVR%'"), 23);
    EXPECT_EQ(db->executeScalar("SELECT count(*) FROM settings WHERE key = "
                                "'TaviOfferedToInstallVersionKey3.1'"),
              1);
    // Rows in other tables survive the upgrade.
    EXPECT_EQ(db->executeScalar("SELECT state FROM nodes WHERE path = '/home'"), 1);
}

TEST(QVRDatabaseTest, OtherFilesOfAnEarlierReleaseAreUpgradedKeepingTheirRows) {
    ScopedTaviRoot root;
    makeFile(root / "history.db",
             {
                 "CREATE TABLE backups (id INTEGER PRIMARY KEY,start_date INTEGER NOT "
                 "NULL,end_date INTEGER,result INTEGER,files INTEGER,size INTEGER)",
                 "CREATE TABLE files (id INTEGER PRIMARY KEY,filename TEXT NOT NULL UNIQUE)",
                 "CREATE INDEX files_filename_idx ON files(filename)",
                 "CREATE TABLE backup_files (id INTEGER PRIMARY KEY,backup_id INTEGER NOT "
                 "NULL,file_id INTEGER NOT NULL,flags INTEGER NOT NULL,patch_size INTEGER NOT "
                 "NULL,file_size INTEGER NOT NULL,prepare_time INTEGER NOT NULL,send_time "
                 "INTEGER NOT NULL,mtime INTEGER NOT NULL)",
                 "CREATE TABLE schema_version (version INTEGER)",
                 "INSERT INTO schema_version VALUES (1)",
                 "INSERT INTO backups VALUES (1, 100, 200, 0, 3, 4096)",
             });
    // Version 1 of the history file lacks failures; the upgrade adds it, NULL for the existing
    // row, and keeps the other values.
    auto history = openAndSetUp(std::make_unique<HistoryDatabase>(), root / "history.db");
    EXPECT_EQ(history->readSchemaVersion(), 2);
    auto backup = history->executeQuery("SELECT files, failures FROM backups WHERE id = 1");
    ASSERT_TRUE(backup.nextRow());
    EXPECT_EQ(backup.intForColumn("files"), 3);
    EXPECT_TRUE(backup.columnIsNull("failures"));
    backup.finalize();

    // A version 1 manifest has no newest_backuptime column and no restoring_files table. After the
    // upgrade the schema must equal the manifest case exactly.
    makeFile(root / "manifest.db", {
                                       "CREATE TABLE user (key TEXT NOT NULL PRIMARY KEY, value)",
                                       "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY)",
                                       "CREATE TABLE patches" + kPatchesColumns,
                                       "CREATE TABLE deleted_patches" + kPatchesColumns,
                                       "CREATE TABLE schema_version (version INTEGER)",
                                       "INSERT INTO schema_version (version) VALUES (1)",
                                       "INSERT INTO user VALUES ('_hash', 'abc')",
                                   });
    auto manifest = openAndSetUp(std::make_unique<SQLiteManifestDatabase>(), root / "manifest.db");
    EXPECT_EQ(manifest->readSchemaVersion(), 5);
    EXPECT_EQ(schemaOf(*manifest), schemaCases()[3].schema);
    EXPECT_EQ(manifest->executeScalar("SELECT count(*) FROM user WHERE value = 'abc'"), 1);
    // Only the four required columns are given, so the columns the upgrade added take their
    // defaults: '', false, -1 and ''.
    manifest->executeUpdate(
        "INSERT INTO restoring_files (filename, epoch, filesize, destination) "
        "VALUES ('/a', 0, 1, '/tmp')");
    auto restoring =
        manifest->executeQuery("SELECT filetype, hasfork, owner, root FROM restoring_files");
    ASSERT_TRUE(restoring.nextRow());
    EXPECT_EQ(restoring.stringForColumn("filetype"), "");
    EXPECT_FALSE(restoring.boolForColumn("hasfork"));
    EXPECT_EQ(restoring.intForColumn("owner"), -1);
    EXPECT_EQ(restoring.stringForColumn("root"), "");
    restoring.finalize();

    // Version 1 of the scan cache had other views; the tables and their rows stay.
    makeFile(root / "cache.db",
             {
                 "CREATE TABLE paths (path TEXT NOT NULL PRIMARY KEY)",
                 "CREATE TABLE files (filename TEXT NOT NULL, path_id INTEGER NOT NULL, size "
                 "INTEGER, dirty INTEGER, filesystem BOOL NOT NULL DEFAULT FALSE, PRIMARY "
                 "KEY(filename, path_id))",
                 "CREATE TABLE files_sets (file_id INTEGER, set_id INTEGER, PRIMARY KEY(file_id, "
                 "set_id))",
                 "CREATE INDEX files_sets_set_id_idx ON files_sets(set_id)",
                 "CREATE VIEW set_files AS SELECT f.rowid AS file_id FROM files f",
                 "CREATE VIEW full_paths AS SELECT p.path || '/' || f.filename AS fullpath FROM "
                 "files f, paths p WHERE f.path_id = p.rowid",
                 "CREATE TABLE schema_version (version INTEGER)",
                 "INSERT INTO schema_version VALUES (1)",
                 "INSERT INTO paths VALUES ('/')",
                 "INSERT INTO paths VALUES ('/home')",
                 "INSERT INTO files VALUES ('a', 1, 10, 1, 1)",
                 "INSERT INTO files VALUES ('b', 2, 20, 0, 1)",
                 "INSERT INTO files_sets VALUES (2, 5)",
             });
    // Opened by hand, not through openAndSetUp, because wasRecreated is called on the concrete
    // ScanCacheDatabase type.
    auto cache = std::make_unique<ScanCacheDatabase>();
    cache->open(root / "cache.db", QVRDatabase::kFileMode);
    cache->setup();
    // The file was upgraded in place, not thrown away and built again.
    EXPECT_FALSE(cache->wasRecreated());
    EXPECT_EQ(schemaOf(*cache), schemaCases()[1].schema);
    // 'a' has path_id 1, which is '/', and 'b' has path_id 2, which is '/home'. The new view gives
    // '/a' without a double slash, and '/home/b'.
    auto paths = cache->executeQuery("SELECT fullpath FROM full_paths ORDER BY fullpath");
    ASSERT_TRUE(paths.nextRow());
    EXPECT_EQ(paths.stringForIndex(0), "/a");
    ASSERT_TRUE(paths.nextRow());
    EXPECT_EQ(paths.stringForIndex(0), "/home/b");
    paths.finalize();
    // files_sets links file rowid 2, which is 'b', to set 5; the new set_files view must still
    // find it.
    EXPECT_EQ(cache->executeScalar("SELECT set_id FROM set_files WHERE fullpath = '/home/b'"), 5);
    // Nothing is known yet of what the manifest holds: the first run compares everything.
    EXPECT_EQ(cache->executeScalar("SELECT count(*) FROM files WHERE sent"), 0);
    // No manifest_hash is stored either, so nothing claims the manifest is already known.
    EXPECT_EQ(cache->executeScalar("SELECT count(*) FROM bookkeeping WHERE key = 'manifest_hash'"),
              0);
}

// Version 3 kept the totals with one UPDATE over a list of keys; version 4's triggers, one
// UPDATE a key, go on from the totals the file holds.
TEST(QVRDatabaseTest, ScanCacheTotalsKeepCountingAcrossTheTriggersUpgrade) {
    ScopedTaviRoot root;
    // Starts from a current file and strips it back to the shape of version 3.
    auto cache = openAndSetUp(std::make_unique<ScanCacheDatabase>(), root / "cache.db");
    // Without what versions 5 and 7 added: the kept lines of the category map and their
    // triggers, and the read identities.
    for (const char* trigger :
         {"linked", "unlinked", "relinked", "gone", "back", "renamed", "moved"}) {
        cache->executeUpdate(std::string("DROP TRIGGER set_members_") + trigger);
    }
    // Puts back version 3's combined counting triggers and sets the version to 3. The insert of
    // 'a' then brings the totals to file_count 1 and total_size 10 under the old triggers.
    for (const char* statement : {
             "DROP TABLE set_member_lines",
             "DROP TABLE read_identities",
             "DROP TRIGGER files_counted_in",
             "CREATE TRIGGER files_counted_in AFTER INSERT ON files BEGIN UPDATE bookkeeping SET "
             "value = value + CASE key WHEN 'file_count' THEN 1 ELSE MAX(COALESCE(NEW.size, 0), "
             "0) END WHERE key IN ('file_count', 'total_size'); END",
             "DROP TRIGGER files_counted_out",
             "CREATE TRIGGER files_counted_out AFTER DELETE ON files BEGIN UPDATE bookkeeping SET "
             "value = value - CASE key WHEN 'file_count' THEN 1 ELSE MAX(COALESCE(OLD.size, 0), "
             "0) END WHERE key IN ('file_count', 'total_size'); END",
             "UPDATE schema_version SET version = 3",
             "INSERT INTO paths VALUES ('/home')",
             "INSERT INTO bookkeeping VALUES ('file_count', 0), ('total_size', 0)",
             "INSERT INTO files (filename, path_id, size) VALUES ('a', 1, 10)",
         }) {
        cache->executeUpdate(statement);
    }
    // Releases the first connection before the file is opened again and upgraded.
    cache.reset();

    cache = openAndSetUp(std::make_unique<ScanCacheDatabase>(), root / "cache.db");
    EXPECT_EQ(cache->readSchemaVersion(), schemaCases()[1].version);
    EXPECT_EQ(schemaOf(*cache), schemaCases()[1].schema);
    // From 1 and 10: b gives 2 and 30, c with NULL size gives 3 and 30 since NULL counts as 0, and
    // deleting a gives 2 and 20.
    cache->executeUpdate("INSERT INTO files (filename, path_id, size) VALUES ('b', 1, 20)");
    cache->executeUpdate("INSERT INTO files (filename, path_id, size) VALUES ('c', 1, NULL)");
    cache->executeUpdate("DELETE FROM files WHERE filename = 'a'");
    EXPECT_EQ(cache->executeScalar("SELECT value FROM bookkeeping WHERE key = 'file_count'"), 2);
    EXPECT_EQ(cache->executeScalar("SELECT value FROM bookkeeping WHERE key = 'total_size'"), 20);
}

TEST(QVRDatabaseTest, AManifestRestoreQueueWithoutOwnerIsDroppedByTheUpgrade) {
    ScopedTaviRoot root;
    // Version 3's restoring_files has no owner or root columns, and one restore is queued in it.
    makeFile(root / "manifest.db",
             {
                 "CREATE TABLE user (key TEXT NOT NULL PRIMARY KEY, value)",
                 "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY)",
                 "CREATE TABLE patches" + kPatchesColumns,
                 "CREATE TABLE deleted_patches" + kPatchesColumns,
                 "CREATE TABLE restoring_files (filename TEXT NOT NULL, epoch INTEGER NOT NULL, "
                 "filesize INTEGER NOT NULL, destination TEXT NOT NULL, filetype TEXT NOT NULL "
                 "DEFAULT '', hasfork BOOL NOT NULL DEFAULT FALSE)",
                 "CREATE TABLE schema_version (version INTEGER)",
                 "INSERT INTO schema_version (version) VALUES (3)",
                 "INSERT INTO files VALUES ('/a')",
                 "INSERT INTO restoring_files VALUES ('/a', 5, 1, '/home/ann/.bashrc', '', 0)",
             });
    auto manifest = openAndSetUp(std::make_unique<SQLiteManifestDatabase>(), root / "manifest.db");
    EXPECT_EQ(manifest->readSchemaVersion(), 5);
    EXPECT_EQ(schemaOf(*manifest), schemaCases()[3].schema);
    // The queued restore is gone after the upgrade, while the files table keeps its row.
    EXPECT_EQ(manifest->executeScalar("SELECT count(*) FROM restoring_files"), 0);
    EXPECT_EQ(manifest->executeScalar("SELECT count(*) FROM files"), 1);
}

TEST(QVRDatabaseTest, NewerFileIsUsedUnchanged) {
    ScopedTaviRoot root;
    makeFile(root / "history.db",
             {"CREATE TABLE schema_version (version INTEGER)",
              "INSERT INTO schema_version VALUES (7)", "CREATE TABLE future (x)"});
    // Version 7 is above the history file's 2, so setup neither upgrades nor rebuilds it.
    auto db = openAndSetUp(std::make_unique<HistoryDatabase>(), root / "history.db");
    EXPECT_EQ(db->readSchemaVersion(), 7);
    // Only schema_version and future remain, exactly as written.
    EXPECT_EQ(schemaOf(*db).size(), 2u);
}

TEST(QVRDatabaseTest, FileThatNoUpgradeFitsIsRecoveredOnceAndBuiltAfresh) {
    struct Case {
        const char* what;
        std::vector<std::string> contents;
    };
    // -3 has no upgrade list. The second file already has a backups table without any version, so
    // creating the current schema over it fails.
    const Case cases[] = {
        {"a version with no upgrade list",
         {"CREATE TABLE schema_version (version INTEGER)", "INSERT INTO schema_version VALUES (-3)",
          "CREATE TABLE backups (x)"}},
        {"tables without a version, so creation fails", {"CREATE TABLE backups (x)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTaviRoot root;
        makeFile(root / "history.db", c.contents);
        auto db = openAndSetUp(std::make_unique<HistoryDatabase>(), root / "history.db");
        // In both cases the file ends up freshly built at version 2 with exactly the current
        // history schema.
        EXPECT_EQ(db->readSchemaVersion(), 2);
        EXPECT_EQ(schemaOf(*db), schemaCases()[2].schema);
    }
}

// A valid file whose integrity check reports rows: an index page that nothing refers to.
void makeDamagedFile(const std::string& path) {
    // With writable_schema on, deleting the index's row leaves its pages in the file with nothing
    // in the schema pointing at them. The file still opens, but the integrity check returns rows.
    makeFile(path,
             {"CREATE TABLE t (a)", "CREATE INDEX ti ON t(a)", "INSERT INTO t VALUES (1), (2)",
              "PRAGMA writable_schema = ON", "DELETE FROM sqlite_master WHERE name = 'ti'"});
}

TEST(QVRDatabaseTest, DamagedScanCacheIsRecreatedAndAsksForAFullScan) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
    };
    // 3000 bytes of 'x' cannot be read as a database, and the second case opens but fails the
    // integrity check.
    const Case cases[] = {
        {"not a database", [](const std::string& p) { writeFile(p, std::string(3000, 'x')); }},
        {"integrity check rows", makeDamagedFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTaviRoot root;
        c.damage(root / "cache.db");
        // A journal left beside a file that is deleted must not be played into the new one.
        writeFile(root / "cache.db-journal", std::string(600, 'j'));
        auto cache = std::make_unique<ScanCacheDatabase>();
        cache->open(root / "cache.db", QVRDatabase::kFileMode);
        cache->setup();
        // Either damage rebuilds the file: the current schema and version, no journal left over,
        // and mode 0660 again.
        EXPECT_TRUE(cache->wasRecreated());
        EXPECT_EQ(schemaOf(*cache), schemaCases()[1].schema);
        EXPECT_EQ(cache->readSchemaVersion(), schemaCases()[1].version);
        EXPECT_FALSE(exists(root / "cache.db-journal"));
        struct stat info {};
        ASSERT_EQ(stat((root / "cache.db").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0660u);
    }
}

TEST(QVRDatabaseTest, BusyFileIsRaisedAndNotRecovered) {
    ScopedTaviRoot root;
    // Creates the history file with its schema first, so the second connection finds a finished
    // file.
    openAndSetUp(std::make_unique<HistoryDatabase>(), root / "history.db");
    SQLiteDatabase holder;
    holder.open(root / "history.db");
    // The row goes in before the exclusive transaction starts, so it is committed and must
    // survive.
    holder.executeUpdate("INSERT INTO backups (start_date) VALUES (1)");
    holder.executeUpdate("BEGIN EXCLUSIVE");

    HistoryDatabase db;
    // A short busy timeout, so the lock error arrives quickly and is not waited out.
    db.setBusyTimeout(20);
    db.open(root / "history.db", QVRDatabase::kFileMode);
    try {
        db.setup();
        ADD_FAILURE() << "setup went through a locked file";
    } catch (const SQLiteException& e) {
        EXPECT_EQ(e.code(), SQLITE_BUSY);
    }
    holder.executeUpdate("COMMIT");
    // Once the lock is released the same object works and sees the committed row, so the file was
    // not replaced.
    EXPECT_EQ(db.executeScalar("SELECT count(*) FROM backups"), 1);
}

TEST(QVRDatabaseTest, TwoOpenersCreatingOneFileBothSucceed) {
    // Five rounds give the race between the two openers more chances to show up.
    for (int round = 0; round < 5; ++round) {
        ScopedTaviRoot root;
        StderrCapture capture(root / "log");
        std::vector<std::thread> openers;
        std::atomic<int> failures{0};
        for (int i = 0; i < 2; ++i) {
            openers.emplace_back([&] {
                try {
                    openAndSetUp(std::make_unique<SQLiteManifestDatabase>(), root / "manifest.db");
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                    ++failures;
                }
            });
        }
        for (auto& opener : openers) opener.join();
        ASSERT_EQ(failures, 0);
        // One of them made the file; the other found it made and recovered nothing.
        const std::string log = capture.text();
        // The first and last "Creating" are at the same place, so at most one thread logged a
        // creation.
        EXPECT_EQ(log.find("Creating"), log.rfind("Creating")) << log;
        EXPECT_EQ(log.find("recover"), std::string::npos) << log;
        auto db = openAndSetUp(std::make_unique<SQLiteManifestDatabase>(), root / "manifest.db");
        // Still a single version row, so the second opener did not add one of its own.
        EXPECT_EQ(db->executeScalar("SELECT count(*) FROM schema_version"), 1);
        EXPECT_EQ(db->readSchemaVersion(), 5);
    }
}

}  // namespace
}  // namespace tavi
