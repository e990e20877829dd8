/*
 * Tests StateDumpWriter, which turns a SQLite database into a text dump file at a given path. The
 * fixture builds a small database with the sqlite3 tool, including a value with a doubled quote
 * and a semicolon, so a restore from the dump shows that quoting survives the round trip. The
 * tests check that the written dump is a group-readable and group-writable regular file even under
 * a strict umask. They check that a failed run leaves the old dump and no extra file behind, and
 * that a symlink at the dump path is replaced rather than written through.
 */
#include "config/StateDumpWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/QVRException.h"
#include "foundation/SQLiteDump.h"
#include "runtime/ProcessRunner.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

class StateDumpWriterTest : public testing::Test {
  protected:
    StateDumpWriterTest() {
        const ProcessResult made = ProcessRunner::run(
            "/usr/bin/sqlite3",
            {database, "CREATE TABLE settings (key TEXT NOT NULL PRIMARY KEY, value TEXT);"
                       "INSERT INTO settings VALUES ('QVRShowHiddenFilesKey', '1');"
                       "INSERT INTO settings VALUES ('quote', 'it''s; DROP TABLE x');"});
        // Streams sqlite3's error output on failure, so a broken setup is reported here rather
        // than as a puzzling dump failure later.
        EXPECT_EQ(made.exitStatus, 0) << made.errorOutput;
    }

    std::vector<std::string> folderEntries() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            names.push_back(entry.path().filename());
        }
        // directory_iterator gives no fixed order; sorting lets the result be compared with a
        // literal list.
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryFolder folder;
    // Depends on folder being declared first, since members are initialized in declaration order.
    std::string database = folder / "state.db";
    std::string dump = folder / "state.dump";
};

TEST_F(StateDumpWriterTest, DumpRebuildsTheDatabaseAndIsSharedWithTheGroup) {
    // With umask 077 a plain create would drop every group bit, so seeing 0660 shows the writer
    // sets the mode itself; the old mask is restored right after so other tests are unaffected.
    const mode_t old = umask(077);
    StateDumpWriter().writeDump(database, dump);
    umask(old);
    struct stat info {};
    // lstat, not stat, so a symlink at the dump path would fail the regular-file check.
    ASSERT_EQ(lstat(dump.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u);

    // Rebuilding a fresh database from the dump text and querying it proves the dump holds both
    // rows, including the quoted value.
    restoreDatabaseFromDump(readFile(dump), folder / "rebuilt.db", {"settings"});
    const ProcessResult rows = ProcessRunner::run(
        "/usr/bin/sqlite3", {folder / "rebuilt.db", "SELECT key, value FROM settings ORDER BY key"});
    // sqlite3's default output separates columns with "|" and ends each row with a newline.
    EXPECT_EQ(rows.output, "QVRShowHiddenFilesKey|1\nquote|it's; DROP TABLE x\n");
}

TEST_F(StateDumpWriterTest, FailedRunLeavesThePreviousDumpAndNoTemporaryFile) {
    writeFile(dump, "previous");
    struct Case {
        const char* what;
        std::string program;
        std::string database;
    };
    // Three distinct failures: the program exits non-zero, the program does not exist, and the
    // database sits in a folder that does not exist.
    const Case cases[] = {{"program fails", "/bin/false", database},
                          {"program missing", folder / "no-sqlite3", database},
                          {"no database", "/usr/bin/sqlite3", folder / "missing/state.db"}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_THROW(StateDumpWriter(test.program).writeDump(test.database, dump), QVRException);
        EXPECT_EQ(readFile(dump), "previous");
        // Only the two starting files may remain, so any temporary file made during the failed run
        // must have been removed.
        EXPECT_EQ(folderEntries(), (std::vector<std::string>{"state.db", "state.dump"}));
    }
}

TEST_F(StateDumpWriterTest, LinkInPlaceOfTheDumpIsReplacedNotFollowed) {
    writeFile(folder / "elsewhere", "keep");
    ASSERT_EQ(symlink((folder / "elsewhere").c_str(), dump.c_str()), 0);
    StateDumpWriter().writeDump(database, dump);
    // The link's target keeps its content, and the dump path now holds a regular file of its own.
    EXPECT_EQ(readFile(folder / "elsewhere"), "keep");
    struct stat info {};
    ASSERT_EQ(lstat(dump.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

}  // namespace
}  // namespace tavi
