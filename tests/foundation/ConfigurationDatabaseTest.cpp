#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "foundation/ConfigurationDatabase.h"
#include "foundation/DatabaseTestSupport.h"
#include "foundation/QVRException.h"
#include "foundation/SQLiteDatabase.h"
#include "runtime/ProcessRunner.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

const std::string kDamaged(4096, 'x');

// The dump the sqlite3 program wrote of a configuration (a value with a newline included).
std::string fixtureDump() {
    return readFile(std::string(TAVI_TEST_DATA_DIR) + "/state.dump");
}

// `levels` nested replace() calls over 32 copies of `c`, each replacing `c` by `factor` of them.
std::string nestedReplace(int levels, char c, size_t factor) {
    std::string sql = "'" + std::string(32, c) + "'";
    for (int i = 0; i < levels; ++i) {
        sql = "replace(" + sql + ",'" + c + "','" + std::string(factor, c) + "')";
    }
    return sql;
}

class ConfigurationDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override { writeFile(statePath, kDamaged); }

    // setup() on the damaged state.db; the reason of the "DatabaseCorruption" it raised, or "".
    std::string recoveryFailure() {
        ConfigurationDatabase db;
        db.open(statePath, QVRDatabase::kFileMode);
        try {
            db.setup();
        } catch (const QVRException& e) {
            EXPECT_EQ(e.name(), "DatabaseCorruption");
            return e.reason();
        }
        return "";
    }

    ScopedTaviRoot root;
    std::string statePath = root / "state.db";
};

TEST_F(ConfigurationDatabaseTest, DamagedFileWithoutDumpIsReportedAndKept) {
    EXPECT_EQ(recoveryFailure(), "Configuration back up file does not exist");
    EXPECT_EQ(readFile(statePath), kDamaged);
}

TEST_F(ConfigurationDatabaseTest, DamagedFileIsRebuiltFromTheDumpAndKeptAsCorrupt) {
    writeFile(root / "state.dump", fixtureDump());
    writeFile(root / "state.db-journal", std::string(600, 'j'));

    ConfigurationDatabase db;
    db.open(statePath, QVRDatabase::kFileMode);
    db.setup();

    EXPECT_EQ(readFile(root / "state.db.corrupt"), kDamaged);
    EXPECT_FALSE(exists(root / "state.db-journal"));
    EXPECT_FALSE(exists(root / "state.db.restore"));
    EXPECT_EQ(db.readSchemaVersion(), 2);
    auto rows =
        db.executeQuery("SELECT value FROM settings WHERE key = ?", {"QVRSchedulingDailyTimeKey"});
    ASSERT_TRUE(rows.nextRow());
    EXPECT_EQ(rows.stringForIndex(0), "line one\nline two");
    rows.finalize();
    EXPECT_EQ(db.executeScalar("SELECT state FROM nodes WHERE path = '/home/ann/Documents/tmp'"),
              2);
    EXPECT_EQ(db.executeScalar("SELECT count(*) FROM sets"), 1);
    struct stat info {};
    ASSERT_EQ(stat(statePath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0660u);
}

TEST_F(ConfigurationDatabaseTest, DamagedFileThatCannotBeMovedAsideIsReportedAndKept) {
    writeFile(root / "state.dump", fixtureDump());
    ASSERT_EQ(mkdir((root / "state.db.corrupt").c_str(), 0700), 0);
    writeFile(root / "state.db.corrupt/occupied", "");
    EXPECT_EQ(recoveryFailure(), "Could not remove corrupt configuration file");
    EXPECT_EQ(readFile(statePath), kDamaged);
    EXPECT_FALSE(exists(root / "state.db.restore"));
}

TEST_F(ConfigurationDatabaseTest, DumpBeyondWhatAConfigurationHoldsIsRefused) {
    const std::string head = "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n";
    const std::string table =
        "CREATE TABLE settings (key TEXT NOT NULL PRIMARY KEY, value TEXT);\n";
    struct Case {
        const char* what;
        std::string dump;
    };
    const Case cases[] = {
        {"attach", head + "ATTACH DATABASE '" + root / "planted.db" + "' AS p;\nCOMMIT;\n"},
        {"foreign table", head + "CREATE TABLE other (x);\nCOMMIT;\n"},
        {"trigger",
         head + table +
             "CREATE TRIGGER t AFTER INSERT ON settings BEGIN DELETE FROM settings; END;\n"
             "COMMIT;\n"},
        {"view", head + table + "CREATE VIEW v AS SELECT 1;\nCOMMIT;\n"},
        {"other pragma", "PRAGMA writable_schema=ON;\n"},
        {"delete", head + table + "DELETE FROM settings;\nCOMMIT;\n"},
        {"insert from a query",
         head + table + "INSERT INTO settings SELECT name, sql FROM sqlite_master;\nCOMMIT;\n"},
        {"other function",
         head + table + "INSERT INTO settings VALUES('k', load_extension('x'));\n"},
        {"dot-command", ".shell touch " + root / "ran" + "\n"},
        {"cut short", head + table},
        // 32 bytes made 16 times longer four times over: 2 MiB, more than any value holds.
        {"value beyond any setting", head + table + "INSERT INTO settings VALUES('k', " +
                                         nestedReplace(4, 'a', 16) + ");\n" + "COMMIT;\n"},
        {"expression deeper than a dump writes",
         head + table + "INSERT INTO settings VALUES('k', " + nestedReplace(10, 'a', 1) + ");\n" +
             "COMMIT;\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(root / "state.dump", c.dump);
        const std::string reason = recoveryFailure();
        EXPECT_EQ(reason.rfind("Failed to restore configuration -->\n", 0), 0u) << reason;
        EXPECT_EQ(readFile(statePath), kDamaged);
        EXPECT_FALSE(exists(root / "state.db.corrupt"));
        EXPECT_FALSE(exists(root / "state.db.restore"));
    }
    EXPECT_FALSE(exists(root / "planted.db"));
    EXPECT_FALSE(exists(root / "ran"));
}

// The limits on a restoring connection must not refuse what the sqlite3 program writes for the
// longest values our tables hold: a path as long as the system allows, with line breaks in it.
TEST_F(ConfigurationDatabaseTest, DumpOfTheLongestPathComesBack) {
    const std::string path = "/" + std::string(PATH_MAX - 7, 'p') + "\r\nend";
    {
        ConfigurationDatabase source;
        source.open(root / "source.db", QVRDatabase::kFileMode);
        source.setup();
        source.executeUpdate("INSERT INTO nodes VALUES (?, 1)", {path});
    }
    const ProcessResult dump =
        ProcessRunner::run("/usr/bin/sqlite3", {root / "source.db", ".dump"});
    ASSERT_EQ(dump.exitStatus, 0) << dump.errorOutput;
    writeFile(root / "state.dump", dump.output);

    ConfigurationDatabase db;
    db.open(statePath, QVRDatabase::kFileMode);
    db.setup();
    auto rows = db.executeQuery("SELECT path FROM nodes");
    ASSERT_TRUE(rows.nextRow());
    EXPECT_EQ(rows.stringForIndex(0), path);
}

TEST_F(ConfigurationDatabaseTest, DumpBehindASymbolicLinkIsNotRead) {
    writeFile(root / "real.dump", fixtureDump());
    ASSERT_EQ(symlink((root / "real.dump").c_str(), (root / "state.dump").c_str()), 0);
    EXPECT_EQ(recoveryFailure().rfind("Failed to restore configuration -->\n", 0), 0u);
    EXPECT_EQ(readFile(statePath), kDamaged);
}

// Gives `path` an index that no longer fits its table: only the integrity check sees it, since
// reading the schema version never touches the index.
void misfitAnIndex(const std::string& path) {
    {
        SQLiteDatabase db;
        db.open(path);
        db.executeUpdate("INSERT INTO settings VALUES ('key', 'value')");
        db.executeUpdate("CREATE INDEX misfit ON settings(value)");
        db.executeUpdate("PRAGMA writable_schema = ON");
        db.executeUpdate(
            "UPDATE sqlite_master SET sql = 'CREATE INDEX misfit ON settings(key)' "
            "WHERE name = 'misfit'");
    }
    SQLiteDatabase db;
    db.open(path);
    auto rows = db.executeQuery("PRAGMA integrity_check");
    ASSERT_TRUE(rows.nextRow());
    ASSERT_NE(rows.stringForIndex(0), "ok");
}

// state.db is opened several times for every call a member makes: its integrity is checked when
// the process first opens the file and again after an error, not at every open; a file that fails
// the check is still rebuilt from the dump.
TEST_F(ConfigurationDatabaseTest, IntegrityIsCheckedAtTheFirstOpenAndAfterAnError) {
    writeFile(root / "state.dump", fixtureDump());
    const auto openAndSetUp = [&] {
        ConfigurationDatabase db;
        db.open(statePath, QVRDatabase::kFileMode);
        db.setup();
    };
    {
        ConfigurationDatabase source;
        source.open(root / "source.db", QVRDatabase::kFileMode);
        source.setup();
    }
    misfitAnIndex(root / "source.db");
    std::filesystem::copy_file(root / "source.db", statePath,
                               std::filesystem::copy_options::overwrite_existing);
    openAndSetUp();
    ASSERT_TRUE(exists(root / "state.db.corrupt")) << "the first open checks";
    std::filesystem::remove(root / "state.db.corrupt");

    openAndSetUp();  // the rebuilt file, checked once
    misfitAnIndex(statePath);
    openAndSetUp();
    openAndSetUp();
    EXPECT_FALSE(exists(root / "state.db.corrupt")) << "a later open checks again";

    QVRDatabase::checkAgainAtNextOpen(statePath);
    openAndSetUp();
    EXPECT_TRUE(exists(root / "state.db.corrupt")) << "the open after an error checks";
}

}  // namespace
}  // namespace tavi
