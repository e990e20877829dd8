/*
 * Checks the shared registry of open databases. A second request for a path that is still held
 * returns the same object with openedNow false. A path asked for again after every holder let go
 * is opened and checked afresh, and so is one whose file was swapped underneath. The helper
 * damages a cache file from a separate connection so that only a check on reopening can notice it,
 * and the test then expects the cache rebuilt with no rows.
 */
#include "model/OpenDatabases.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteTransaction.h"
#include "model/SQLiteManifest.h"
#include "model/ScanCache.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

// Damage that only the integrity check finds: an index that the schema no longer names.
void dropIndexFromSchema(const std::string& path) {
    // A second connection stands in for another process. writable_schema must be on before SQLite
    // allows a DELETE from sqlite_master.
    SQLiteDatabase otherProcess;
    otherProcess.open(path);
    otherProcess.executeUpdate("PRAGMA writable_schema = ON");
    otherProcess.executeUpdate("DELETE FROM sqlite_master WHERE name = 'files_sets_set_id_idx'");
}

TEST(OpenDatabasesTest, AFileHeldOpenIsSharedAndCheckedAgainOnceLetGo) {
    ScopedTaviRoot root;
    const std::string path = root / "cache.db";
    auto first = OpenDatabases::scanCache(path);
    ASSERT_NE(first.database, nullptr);
    EXPECT_TRUE(first.openedNow);
    {
        // The row is committed so that the later count of 0 shows the file was rebuilt, not merely
        // left unfilled.
        SQLiteTransaction step = first.database->transaction();
        ASSERT_TRUE(first.database->addFoundFileFromChurn("/d/f", 1, nullptr));
        step.commit();
    }
    // The first result is still held, so the same object comes back with openedNow false.
    auto second = OpenDatabases::scanCache(path);
    EXPECT_FALSE(second.openedNow);
    EXPECT_EQ(second.database, first.database);

    // Both handles must be released before the damage, or the next scanCache would hand back the
    // held object and never run the check.
    first = {};
    second = {};
    dropIndexFromSchema(path);
    auto afresh = OpenDatabases::scanCache(path);
    ASSERT_NE(afresh.database, nullptr);
    EXPECT_TRUE(afresh.openedNow);
    EXPECT_FALSE(afresh.replaced) << "nothing held the file it opened before";
    EXPECT_TRUE(afresh.database->wasRecreated());
    EXPECT_EQ(afresh.database->countFiles(), 0);
}

// A file put in place of the open one (a copy restored by hand) is not the file that was checked.
TEST(OpenDatabasesTest, APathThatNamesAnotherFileIsOpenedAfresh) {
    ScopedTaviRoot root;
    const std::string path = root / "manifest.db";
    auto held = OpenDatabases::manifest(path);
    ASSERT_NE(held.database, nullptr);
    EXPECT_FALSE(OpenDatabases::manifest(path).openedNow);

    const std::string copy = root / "copy.db";
    SQLiteManifest::open(copy)->db().executeUpdate("INSERT INTO files (filename) VALUES ('/a')");
    // The rename puts a different file at the same path while held still has the old one open.
    fs::rename(copy, path);
    auto replaced = OpenDatabases::manifest(path);
    ASSERT_NE(replaced.database, nullptr);
    EXPECT_TRUE(replaced.openedNow);
    EXPECT_TRUE(replaced.replaced);
    EXPECT_NE(replaced.database, held.database);
    EXPECT_EQ(replaced.database->db().executeScalar("SELECT count(*) FROM files"), 1);
    // From here on the new object is the one shared for this path.
    EXPECT_EQ(OpenDatabases::manifest(path).database, replaced.database);
}

}  // namespace
}  // namespace tavi
