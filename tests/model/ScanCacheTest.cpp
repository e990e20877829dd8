/*
 * Exercises ScanCache, a SQLite catalogue of file paths with sizes, dirty marks, a tree mark and
 * backup-set links, by calling its public methods and then reading the same database file through
 * a second SQLiteDatabase connection. The fixture opens a fresh cache in a scoped root for each
 * test. Helper queries turn a full_paths row and its files_sets links into an Entry that can be
 * compared whole. Table-driven tests call clear() before each case so every case starts from an
 * empty catalogue. The free-standing upgrade and recovery tests build their own files instead of
 * using the fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "foundation/ResourceFork.h"
#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteException.h"
#include "model/FilesystemBackupSet.h"
#include "model/ScanCache.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

// Snapshot of one catalogued path as the inspector reads it. The defaults describe an absent row,
// so a case expecting no row can write {}. Aggregate order is present, filesystem (held by the
// tree), linked set ids, size, dirty: {true, false, {1}, 5, true} is a dirty row of size 5 linked
// to set 1 and not held by the tree.
struct Entry {
    bool present = false;
    bool filesystem = false;
    std::set<int> sets;
    int64_t size = 0;
    // True whenever the dirty column is non-null, whatever timestamp or value it holds.
    bool dirty = false;

    // Compares all five fields, so EXPECT_EQ checks a whole row state in one expression.
    bool operator==(const Entry&) const = default;
};

// Lets gtest print both Entries on a mismatch instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    out << (e.present ? "present" : "absent") << " fs=" << e.filesystem << " sets={";
    for (int s : e.sets) out << s << ",";
    return out << "} size=" << e.size << " dirty=" << e.dirty;
}

// Builds one change event. The default size of -1 means the event carries no size, which is how
// the tests reach the path where sizes are later filled from disk. A null set means the event
// links the file to no set.
ScanCacheChange change(std::string path, const char* type, bool filesystem = false,
                       int64_t size = -1, std::shared_ptr<BackupSet> set = nullptr) {
    ScanCacheChange event;
    event.filename = std::move(path);
    event.type = type;
    event.filesystem = filesystem;
    event.size = size;
    event.backupSet = std::move(set);
    return event;
}

// The two ways a sent batch clears its dirty marks: alone, and with the run's bookkeeping.
using Marking = std::function<bool(ScanCache&, const PreparedFileList&)>;
// Tests that loop over this run every case twice, once through markFilesNotDirty and once through
// markFilesSent, so both ways of clearing a sent batch must keep the same dirty-mark rules. The
// two strings are passed through unchanged.
const std::pair<const char*, Marking> kMarkings[] = {
    {"not dirty",
     [](ScanCache& cache, const PreparedFileList& files) { return cache.markFilesNotDirty(files); }},
    {"sent",
     [](ScanCache& cache, const PreparedFileList& files) {
         return cache.markFilesSent(files, "before", "after");
     }},
};

// Holds a fresh cache per test plus a second connection to the same file for reading rows
// directly.
class ScanCacheTest : public ::testing::Test {
  protected:
    // The cache is opened first so its schema exists before the inspector connects; ASSERT_NE ends
    // the test early if opening failed.
    void SetUp() override {
        path_ = root_ / "cache.db";
        cache_ = ScanCache::openAtPath(path_);
        ASSERT_NE(cache_, nullptr);
        inspector_.open(path_);
    }

    // Reads the row by full path, then the set links by the row's id. The first statement is
    // finalized before the second query so the inspector keeps no statement open.
    Entry entry(const std::string& path) {
        Entry e;
        auto rows = inspector_.executeQuery(
            "SELECT file_id, filesystem, size, dirty FROM full_paths WHERE fullpath = ?", {path});
        // No row gives the default Entry, which equals the {} used by cases that expect the file
        // gone.
        if (!rows.nextRow()) return e;
        e.present = true;
        const int64_t id = rows.longLongForIndex(0);
        e.filesystem = rows.boolForIndex(1);
        e.size = rows.longLongForIndex(2);
        // Any non-null dirty value, timestamp or not, counts as dirty.
        e.dirty = !rows.indexIsNull(3);
        rows.finalize();
        auto links =
            inspector_.executeQuery("SELECT set_id FROM files_sets WHERE file_id = ?", {id});
        while (links.nextRow()) e.sets.insert(links.intForIndex(0));
        return e;
    }

    // Returns -1 when the path has no row, a value no real row id takes.
    int64_t fileId(const std::string& path) {
        auto rows =
            inspector_.executeQuery("SELECT file_id FROM full_paths WHERE fullpath = ?", {path});
        return rows.nextRow() ? rows.longLongForIndex(0) : -1;
    }

    // Returns the dirty column as stored text, "NULL" for a null value and "no row" when the path
    // is absent, so a kept timestamp can be compared verbatim.
    std::string dirtyText(const std::string& path) {
        auto rows =
            inspector_.executeQuery("SELECT dirty FROM full_paths WHERE fullpath = ?", {path});
        return rows.nextRow() ? rows.stringForIndex(0).value_or("NULL") : "no row";
    }

    // Runs any single-value query; -1 when it returns no row at all.
    int64_t count(const char* sql) {
        auto rows = inspector_.executeQuery(sql);
        return rows.nextRow() ? rows.longLongForIndex(0) : -1;
    }

    // Catalogues tree files as one churn step does: one transaction, committed.
    void addInOneStep(const std::vector<std::pair<std::string, int64_t>>& files) {
        // If an ASSERT fails inside the loop the helper returns early and the step is destroyed
        // without commit, so none of its rows stay.
        SQLiteTransaction step = cache_->transaction();
        for (const auto& [path, size] : files) {
            ASSERT_TRUE(cache_->addFoundFileFromChurn(path, size, nullptr)) << path;
        }
        step.commit();
    }

    ScopedTaviRoot root_;
    std::string path_;
    std::unique_ptr<ScanCache> cache_;
    SQLiteDatabase inspector_;
    // The two sets have ids 1 and 2 and the same root; those ids are what Entry.sets holds.
    FilesystemBackupSet setA_{1, "A", {"/data"}, true};
    FilesystemBackupSet setB_{2, "B", {"/data"}, true};
};

// A row survives a removal as long as the tree or some set still holds the file, and cleanup()
// does not take it away either.
TEST_F(ScanCacheTest, RowStaysWhileTheTreeOrAnySetHoldsTheFile) {
    enum Source { Tree, A, B };
    struct Case {
        const char* name;
        std::vector<Source> holders;
        Source removedFrom;
        Entry expected;
    };
    // Read "tree only, from A" as: held by the tree, then removed by set A, which never held it,
    // so the row stays with its tree mark and no links.
    const Case cases[] = {
        {"tree only, from tree", {Tree}, Tree, {}},
        {"tree only, from A", {Tree}, A, {true, true, {}, 5}},
        {"A only, from tree", {A}, Tree, {true, false, {1}, 5}},
        {"A only, from A", {A}, A, {}},
        {"tree+A, from tree", {Tree, A}, Tree, {true, false, {1}, 5}},
        {"tree+A, from A", {Tree, A}, A, {true, true, {}, 5}},
        {"A+B, from tree", {A, B}, Tree, {true, false, {1, 2}, 5}},
        {"A+B, from A", {A, B}, A, {true, false, {2}, 5}},
    };
    // The tree is represented by a null set, as addFoundFileFromChurn and removeFoundFileFromChurn
    // take it.
    auto setFor = [&](Source s) -> const BackupSet* {
        return s == Tree ? nullptr : s == A ? &setA_ : &setB_;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty catalogue so rows from the previous case cannot hold the
        // file.
        ASSERT_TRUE(cache_->clear());
        for (Source s : c.holders)
            ASSERT_TRUE(cache_->addFoundFileFromChurn("/data/f", 5, setFor(s)));
        ASSERT_TRUE(cache_->removeFoundFileFromChurn("/data/f", setFor(c.removedFrom)));
        Entry expected = c.expected;
        // Every row written by a churn add is dirty, so a surviving row is expected dirty and an
        // absent one is not.
        expected.dirty = expected.present;
        EXPECT_EQ(entry("/data/f"), expected);

        ASSERT_TRUE(cache_->cleanup());
        EXPECT_EQ(entry("/data/f"), expected) << "after cleanup";
        // The one folder row, "/data", stays exactly when the file row does.
        EXPECT_EQ(count("SELECT COUNT(*) FROM paths"), expected.present ? 1 : 0);
    }
}

// A second add of an existing path keeps its recorded size and does not give it the tree mark; a
// further add through another set only adds that set's link.
TEST_F(ScanCacheTest, AddingKeepsAnExistingRowAsItIs) {
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/data/f", 5, &setA_));
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/data/f", 99, nullptr));
    EXPECT_EQ(entry("/data/f"), (Entry{true, false, {1}, 5, true}));
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/data/f", 99, &setB_));
    EXPECT_EQ(entry("/data/f").sets, (std::set<int>{1, 2}));
}

// Removing a file also removes the entry at its resource-fork path, and reports the file's own
// recorded size, not the fork's.
TEST_F(ScanCacheTest, RemovalReportsTheRecordedSizeAndTakesTheForkEntry) {
    // The fork entry is catalogued as a separate path formed by appending the suffix.
    const std::string fork = std::string("/data/f") + kResourceForkPathSuffix;
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/data/f", 5, nullptr));
    ASSERT_TRUE(cache_->addFoundFileFromChurn(fork, 1000, nullptr));
    EXPECT_EQ(entry(fork).size, 1000);

    int64_t removed = 0;
    ASSERT_TRUE(cache_->removeFoundFileFromChurn("/data/f", nullptr, &removed));
    EXPECT_EQ(removed, 5);
    EXPECT_FALSE(entry("/data/f").present);
    EXPECT_FALSE(entry(fork).present);

    // A path with no row reports -1 through the size out-parameter instead of failing.
    ASSERT_TRUE(cache_->removeFoundFileFromChurn("/data/f", nullptr, &removed));
    EXPECT_EQ(removed, -1);
    // A set that never held the file removes nothing of it.
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/data/g", 7, nullptr));
    ASSERT_TRUE(cache_->removeFoundFileFromChurn("/data/g", &setA_, &removed));
    EXPECT_EQ(removed, -1);
}

// Folder matching compares whole path components literally: case differs, a longer sibling name
// differs, and SQL LIKE wildcards such as _ and % in the folder are plain characters.
TEST_F(ScanCacheTest, FilesUnderAFolderMatchOnComponentsLiterally) {
    for (const char* path : {"/x", "/home/ann/Pictures/a.jpg", "/home/ann/Pictures/2020/b.jpg",
                             "/home/ann/Pictures Old/c.jpg", "/home/ann/pictures/d.jpg",
                             "/home/ann/Pic_ures/e.jpg", "/home/ann/a%/f.jpg"}) {
        ASSERT_TRUE(cache_->addFoundFileFromChurn(path, 1, nullptr));
    }
    auto under = [&](const char* folder) {
        auto paths = cache_->enumeratorForFilesUnderPath(folder);
        return std::set<std::string>(paths.begin(), paths.end());
    };
    // "Pictures Old" and "pictures" are not under "Pictures"; "Pic_ures" does not match through
    // the underscore.
    EXPECT_EQ(under("/home/ann/Pictures"),
              (std::set<std::string>{"/home/ann/Pictures/a.jpg", "/home/ann/Pictures/2020/b.jpg"}));
    // A trailing slash on the folder gives the same result.
    EXPECT_EQ(under("/home/ann/Pictures/"), under("/home/ann/Pictures"));
    EXPECT_EQ(under("/home/ann/Pic_ures"), (std::set<std::string>{"/home/ann/Pic_ures/e.jpg"}));
    // A file asked for as the folder is at its own path.
    EXPECT_EQ(under("/home/ann/Pictures/a.jpg"),
              (std::set<std::string>{"/home/ann/Pictures/a.jpg"}));
    EXPECT_EQ(under("/x"), (std::set<std::string>{"/x"}));
    EXPECT_EQ(under("/home/ann/a%"), (std::set<std::string>{"/home/ann/a%/f.jpg"}));
    // "/home/ann/a" is a prefix of "/home/ann/a%" but not a whole component of it, so nothing
    // matches.
    EXPECT_TRUE(under("/home/ann/a").empty());
    // The root folder covers every one of the seven catalogued paths, including the file directly
    // under it.
    EXPECT_EQ(under("/").size(), 7u);
    EXPECT_TRUE(under("/").contains("/x"));
}

// A file at the top level is stored with folder "/" and reads back as "/x", not "//x".
TEST_F(ScanCacheTest, FilesDirectlyUnderTheRootUseASingleSlash) {
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/x", 3, &setA_));
    EXPECT_EQ(entry("/x").size, 3);
    // filesForSet yields the full path in column 0 and the size in column 1.
    auto rows = cache_->filesForSet(1);
    ASSERT_TRUE(rows.nextRow());
    EXPECT_EQ(rows.stringForIndex(0), "/x");
    EXPECT_EQ(rows.longLongForIndex(1), 3);
    EXPECT_FALSE(rows.nextRow());
    EXPECT_EQ(count("SELECT COUNT(*) FROM paths WHERE path = '/'"), 1);
}

// Removing a folder from the tree drops only the tree's hold: rows the tree alone held go, rows a
// set still links stay, and a sibling folder sharing the name as a prefix is untouched.
TEST_F(ScanCacheTest, ExclusionTakesOutWhatTheTreeRecordedUnderIt) {
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/a/b/one", 1, nullptr));
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/a/b/sub/two", 1, nullptr));
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/a/b/shared", 1, nullptr));
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/a/b/shared", 1, &setA_));
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/a/bc/three", 1, nullptr));

    ASSERT_TRUE(cache_->removeFoundFilesUnderPath("/a/b", nullptr));
    EXPECT_FALSE(entry("/a/b/one").present);
    EXPECT_FALSE(entry("/a/b/sub/two").present);
    // The shared row stays with its link to set 1 but loses the tree mark.
    EXPECT_EQ(entry("/a/b/shared"), (Entry{true, false, {1}, 1, true}));
    EXPECT_TRUE(entry("/a/bc/three").present);

    // The same for a set: its links go, rows that the tree still holds stay.
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/a/bc/three", 1, &setA_));
    // For a set the same rule runs the other way: "/a/b/shared" was held only by set A now and
    // goes, while "/a/bc/three" keeps its row through the tree.
    ASSERT_TRUE(cache_->removeFoundFilesUnderPath("/a", &setA_));
    EXPECT_FALSE(entry("/a/b/shared").present);
    EXPECT_EQ(entry("/a/bc/three"), (Entry{true, true, {}, 1, true}));
}

// Applies a mixed batch of change events to rows in known states and checks each outcome.
TEST_F(ScanCacheTest, ChangeEvents) {
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/d/known", 5, &setA_));
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/d/known/..namedfork/rsrc", 2, &setA_));
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/d/old", 5, nullptr));
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/d/clean", 6, nullptr));
    // A fixed timestamp is written by hand so the test can see it kept, not overwritten, by a
    // later Modified event.
    inspector_.executeUpdate(
        "UPDATE files SET dirty = '2001-02-03 04:05:06' WHERE filename = 'old'");
    inspector_.executeUpdate("UPDATE files SET dirty = NULL WHERE filename = 'clean'");
    // Four rows before the events: known, its fork entry, old and clean.
    const auto before = count("SELECT COUNT(*) FROM files");

    std::vector<ScanCacheChange> events = {
        change("/d/unknown", ScanCacheUpdateTypeDeleted),
        change("/d/known", ScanCacheUpdateTypeDeleted),
        change("/d/old", ScanCacheUpdateTypeModified, true, 77),
        change("/d/clean", ScanCacheUpdateTypeModified, false, 88),
        change("/d/strange", "SomethingElse", true, 1),
        change("/e/new", ScanCacheUpdateTypeModified, true, -1,
               std::make_shared<FilesystemBackupSet>(9, "S", std::vector<std::string>{}, true)),
    };
    // A Deleted event for an unknown path and an event with an unrecognised type leave the batch
    // successful and change nothing.
    ASSERT_TRUE(cache_->addChangeEvents(events));

    // Deleting a known file takes its fork entry and its set links with it.
    EXPECT_FALSE(entry("/d/known").present);
    EXPECT_FALSE(entry("/d/known/..namedfork/rsrc").present);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files_sets WHERE set_id = 1"), 0);
    // Modified keeps size, tree mark and the time of the first unsent change.
    EXPECT_EQ(dirtyText("/d/old"), "2001-02-03 04:05:06");
    EXPECT_EQ(entry("/d/old").size, 5);
    // A clean row that gets a Modified event becomes dirty again while keeping its size 6 and tree
    // mark; the event's size 88 is not used.
    EXPECT_EQ(entry("/d/clean"), (Entry{true, true, {}, 6, true}));
    EXPECT_FALSE(entry("/d/strange").present);
    // A new path from an event with a set gets a row with the tree mark, a link to that set and
    // the event's missing size -1.
    EXPECT_EQ(entry("/e/new"), (Entry{true, true, {9}, -1, true}));
    // Two rows went with the deleted file and one came with "/e/new".
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), before - 2 + 1);
}

// Rows without a known size count as files but add nothing to size() until addMissingFileSizes
// reads them from disk; a path that does not exist keeps -1.
TEST_F(ScanCacheTest, MissingSizesAreFilledFromDiskAndNotCountedMeanwhile) {
    const std::string present = root_ / "present.txt";
    // Six bytes are written, which is the size expected after filling.
    std::ofstream(present) << "123456";
    ASSERT_TRUE(
        cache_->addChangeEvents({change(present, ScanCacheUpdateTypeModified, true),
                                 change("/nowhere/gone.txt", ScanCacheUpdateTypeModified, true)}));
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/d/a", 10, nullptr));
    EXPECT_EQ(cache_->countFiles(), 3);
    // Only the churn file's 10 bytes count so far; the two event rows have size -1.
    EXPECT_EQ(cache_->size(), 10);

    cache_->addMissingFileSizes();
    EXPECT_EQ(entry(present).size, 6);
    EXPECT_EQ(entry("/nowhere/gone.txt").size, -1);
    // 10 from the churn file plus the 6 bytes read from disk give 16.
    EXPECT_EQ(cache_->size(), 16);
}

// Once counted, the totals are kept by the catalogue's own changes; they must stay what counting
// the whole table again gives, whatever changes it.
TEST_F(ScanCacheTest, KeptTotalsStayWhatCountingGives) {
    // A real file is needed so the "sizes filled" step has something to read.
    const std::string present = root_ / "present.txt";
    std::ofstream(present) << "123456";
    // Steps run in order and each builds on the state left by the one before; every kind of change
    // that touches rows or sizes appears once.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"nothing yet", [] {}},
        {"found by the scan",
         [&] {
             addInOneStep({{"/d/a", 10}, {"/d/b", 20}, {"/e/c", 0}});
         }},
        {"events",
         [&] {
             ASSERT_TRUE(
                 cache_->addChangeEvents({change(present, ScanCacheUpdateTypeModified, true),
                                          change("/d/a", ScanCacheUpdateTypeModified, true, 99),
                                          change("/d/b", ScanCacheUpdateTypeDeleted),
                                          change("/f/new", ScanCacheUpdateTypeModified, true, 7)}));
         }},
        {"sizes filled", [&] { cache_->addMissingFileSizes(); }},
        {"out of the tree", [&] { cache_->removeFoundFileFromChurn("/f/new", nullptr); }},
        {"a set's files",
         [&] {
             setA_.setAllFound({SetFoundFile("/s/one", 1, "/s"), SetFoundFile("/s/two", 2, "/s")});
             ASSERT_TRUE(cache_->addFilesForBackupSet(setA_));
         }},
        {"the set dropped and tidied",
         [&] {
             ASSERT_TRUE(cache_->removeFilesForBackupSet(setA_));
             ASSERT_TRUE(cache_->cleanup());
         }},
        {"a folder out of the tree", [&] { cache_->removeFoundFilesUnderPath("/e", nullptr); }},
        {"a vanished file's row", [&] { cache_->deleteFiles({fileId("/d/a")}); }},
        {"emptied", [&] { ASSERT_TRUE(cache_->clear()); }},
        {"found again",
         [&] {
             addInOneStep({{"/g/h", 5}});
         }},
    };
    // After each step the kept totals are compared with a fresh count; the size query leaves out
    // negative sizes, matching the rule that unknown sizes are not counted.
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        step();
        EXPECT_EQ(cache_->countFiles(), count("SELECT COUNT(*) FROM files"));
        EXPECT_EQ(cache_->size(),
                  count("SELECT COALESCE(SUM(size), 0) FROM files WHERE size >= 0"));
    }
}

// An empty catalogue reports zeros and no folders rather than failing.
TEST_F(ScanCacheTest, EmptyCatalogueCountsNothing) {
    EXPECT_EQ(cache_->countFiles(), 0);
    EXPECT_EQ(cache_->size(), 0);
    EXPECT_TRUE(cache_->folders().empty());
}

// A set's files are linked in one call: an existing row keeps its size 100 and tree mark and gains
// the link, while a path new to the catalogue takes the set's size 2 and no tree mark.
TEST_F(ScanCacheTest, SetLinksAreAddedAndDroppedAsAWhole) {
    setA_.setAllFound({SetFoundFile("/s/one", 1, "/s"), SetFoundFile("/s/two", 2, "/s")});
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/s/one", 100, nullptr));
    ASSERT_TRUE(cache_->addFilesForBackupSet(setA_));
    EXPECT_EQ(entry("/s/one"), (Entry{true, true, {1}, 100, true}));
    EXPECT_EQ(entry("/s/two"), (Entry{true, false, {1}, 2, true}));

    // Dropping the set's links does not remove rows by itself; the row it alone held waits for
    // cleanup().
    ASSERT_TRUE(cache_->removeFilesForBackupSet(setA_));
    EXPECT_TRUE(entry("/s/two").present);
    ASSERT_TRUE(cache_->cleanup());
    EXPECT_EQ(entry("/s/one"), (Entry{true, true, {}, 100, true}));
    EXPECT_FALSE(entry("/s/two").present);
}

// cleanup() must first drop links whose file row is gone, then rows held by nothing, then folders
// with no files, so one call leaves no leftovers.
TEST_F(ScanCacheTest, CleanupRemovesLinksOfVanishedFilesThenOrphansThenFolders) {
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/p/f", 1, &setA_));
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/q/g", 1, nullptr));
    auto rows = inspector_.executeQuery("SELECT file_id FROM full_paths WHERE fullpath = '/q/g'");
    ASSERT_TRUE(rows.nextRow());
    const int64_t gone = rows.longLongForIndex(0);
    rows.finalize();
    // A hand-made link to set 2 is attached to a row that deleteFiles then removes, leaving a link
    // that points at nothing.
    inspector_.executeUpdate("INSERT INTO files_sets VALUES (?, 2)", {gone});
    cache_->deleteFiles({gone});

    ASSERT_TRUE(cache_->cleanup());
    // Only the link of "/p/f" to set 1 remains, and only its folder "/p".
    EXPECT_EQ(count("SELECT COUNT(*) FROM files_sets"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM paths"), 1);
    EXPECT_TRUE(entry("/p/f").present);

    ASSERT_TRUE(cache_->clear());
    // clear() empties files, folders and links alike.
    EXPECT_EQ(count("SELECT COUNT(*) FROM files") + count("SELECT COUNT(*) FROM paths") +
                  count("SELECT COUNT(*) FROM files_sets"),
              0);
}

// markFilesNotDirty clears a row only through the record's id; a record without one leaves the row
// at its path dirty even though the filename matches.
TEST_F(ScanCacheTest, DirtyMarksAreClearedByIdOnly) {
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/d/a", 1, nullptr));
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/d/b", 1, nullptr));
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/d/c", 1, nullptr));
    auto sent = std::make_shared<PreparedFile>();
    sent->filename = "/d/a";
    sent->id = fileId("/d/a");
    auto withoutRow = std::make_shared<PreparedFile>();
    withoutRow->filename = "/d/b";
    withoutRow->backupType = PreparedFile::BackupType::Deleted;
    // The record for "/d/b" has a filename and a Deleted type but no id.
    ASSERT_TRUE(cache_->markFilesNotDirty({sent, withoutRow}));
    EXPECT_FALSE(entry("/d/a").dirty);
    EXPECT_TRUE(entry("/d/b").dirty);

    // markFilesClean takes row ids directly.
    cache_->markFilesClean({fileId("/d/c")});
    EXPECT_FALSE(entry("/d/c").dirty);
}

// A file leaves the catalogue while a run sends it, and another is catalogued meanwhile (at
// another path, or at the same path again): the run's marks must not land on the new row, which
// would then be taken for clean and never looked at again.
TEST_F(ScanCacheTest, ARowMadeWhileARunSendsKeepsItsDirtyMark) {
    // For each marking and for a new row at another path or at the sent path itself: the sent row
    // is deleted and a new row catalogued before the run's marks land.
    for (const auto& [marked, mark] : kMarkings) {
        for (const char* newPath : {"/d/new", "/d/sent"}) {
            SCOPED_TRACE(std::string(marked) + ", made meanwhile: " + newPath);
            ASSERT_TRUE(cache_->clear());
            addInOneStep({{"/d/kept", 1}, {"/d/sent", 1}});
            auto record = std::make_shared<PreparedFile>();
            record->filename = "/d/sent";
            // The record keeps the id of the row as it was when the run took it.
            record->id = fileId("/d/sent");

            // The row the record points at is removed before marking.
            ASSERT_TRUE(cache_->addChangeEvents({change("/d/sent", ScanCacheUpdateTypeDeleted)}));
            ASSERT_TRUE(
                cache_->addChangeEvents({change(newPath, ScanCacheUpdateTypeModified, true, 5)}));
            ASSERT_TRUE(mark(*cache_, {record}));
            // The new row must have a different id, otherwise the old record's marks would reach
            // it.
            EXPECT_NE(fileId(newPath), *record->id);
            EXPECT_TRUE(entry(newPath).dirty);
            // "/d/kept" was not in the batch, so its mark must be untouched.
            EXPECT_TRUE(entry("/d/kept").dirty);
        }
    }
}

// A change reported after change detection took a file's record (and so its row's change
// generation) keeps the row dirty through the commit of the batch that carried it, whichever open
// of cache.db reported it; so does a change the prepare worker saw while it read the file. A
// change before the record, or none, lets the commit clear the mark, and a row kept dirty is
// cleared by the next commit that nothing overtook.
TEST_F(ScanCacheTest, ACommitKeepsDirtyARowChangedAfterItsRecordWasTaken) {
    // The updater's own open of the same file.
    auto updaters = ScanCache::openAtPath(path_);
    // Two ScanCache objects on the same file, to show that a change reported through either one is
    // seen at commit.
    ASSERT_NE(updaters, nullptr);
    // Returns a step that reports one Modified event through the given cache; the step captures
    // the cache by reference, so the cache must outlive the cases.
    auto modified = [](ScanCache& cache) {
        return [&cache](const std::string& path, PreparedFile&) {
            ASSERT_TRUE(cache.addChangeEvents({change(path, ScanCacheUpdateTypeModified, true, 1)}));
        };
    };
    using Step = std::function<void(const std::string&, PreparedFile&)>;
    struct Case {
        const char* name;
        Step before;  // before change detection takes the record
        Step after;   // while the record is on its way
        bool dirty;
    };
    const Case cases[] = {
        {"no change", {}, {}, false},
        {"changed before the record was taken", modified(*cache_), {}, false},
        {"changed while on its way", {}, modified(*cache_), true},
        {"changed before and while on its way", modified(*cache_), modified(*cache_), true},
        {"changed through another open of the file", {}, modified(*updaters), true},
        // The generation the record holds must not come back after the row was clean.
        {"changed, found unchanged, changed again",
         modified(*cache_),
         [&](const std::string& path, PreparedFile& record) {
             // The row is marked clean, which must drop the generation the record carries, and is
             // then changed again.
             cache_->markFilesClean({*record.id});
             modified(*cache_)(path, record);
         },
         true},
        {"seen changing while it was read",
         {},
         [](const std::string&, PreparedFile& record) { record.changedWhileRead = true; },
         true},
    };
    const std::string path = "/d/file";
    // What change detection puts in a record of the row.
    auto recordOfRow = [&] {
        auto record = std::make_shared<PreparedFile>();
        record->filename = path;
        record->id = fileId(path);
        record->changeGeneration = cache_->changeGeneration(*record->id);
        return record;
    };
    for (const auto& [marked, mark] : kMarkings) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(marked) + ": " + c.name);
            // Every case starts with one committed, dirty row at the path.
            ASSERT_TRUE(cache_->clear());
            addInOneStep({{path, 1}});
            PreparedFile unused;
            // A before-step gets a throwaway record, since no record exists yet at that point.
            if (c.before) c.before(path, unused);
            PreparedFilePtr record = recordOfRow();
            if (c.after) c.after(path, *record);
            // The first commit clears the mark only when nothing happened after the record was
            // taken.
            ASSERT_TRUE(mark(*cache_, {record}));
            EXPECT_EQ(entry(path).dirty, c.dirty);

            // A fresh record taken after every change lets the next commit clear the row in every
            // case.
            ASSERT_TRUE(mark(*cache_, {recordOfRow()}));
            EXPECT_FALSE(entry(path).dirty) << "the next commit";
        }
    }
}

// A row's change generation lasts only while the row is dirty: every way a row becomes clean or
// goes drops it, so the table holds no more than the dirty rows.
TEST_F(ScanCacheTest, AGenerationGoesWithTheDirtyMarkOrTheRow) {
    // Every way a row stops being dirty or leaves the catalogue must leave changeGeneration at 0
    // for its id, and other dirty rows must keep theirs.
    const std::string path = "/g/file";
    struct Case {
        const char* name;
        std::function<void(int64_t id)> end;
        // Only clear() may also reset other rows, so it turns this check off.
        bool othersStay = true;
    };
    const Case cases[] = {
        {"sent",
         [&](int64_t id) {
             auto record = std::make_shared<PreparedFile>();
             record->filename = path;
             record->id = id;
             // A record holding the current generation lets the commit clear the row.
             record->changeGeneration = cache_->changeGeneration(id);
             ASSERT_TRUE(cache_->markFilesSent({record}, "before", "after"));
         }},
        {"found unchanged", [&](int64_t id) { cache_->markFilesClean({id}); }},
        {"found gone", [&](int64_t id) { cache_->deleteFiles({id}); }},
        {"reported deleted",
         [&](int64_t) {
             ASSERT_TRUE(cache_->addChangeEvents({change(path, ScanCacheUpdateTypeDeleted)}));
         }},
        {"taken out of the selection",
         [&](int64_t) { ASSERT_TRUE(cache_->removeFoundFileFromChurn(path, nullptr)); }},
        {"its folder taken out of the selection",
         [&](int64_t) { ASSERT_TRUE(cache_->removeFoundFilesUnderPath("/g", nullptr)); }},
        {"held by nothing at the cleanup",
         [&](int64_t) {
             ASSERT_TRUE(cache_->addFoundFileFromChurn(path, 1, &setA_));
             ASSERT_TRUE(cache_->removeFoundFileFromChurn(path, nullptr));
             ASSERT_TRUE(cache_->removeFilesForBackupSet(setA_));
             ASSERT_TRUE(entry(path).present);
             ASSERT_TRUE(cache_->cleanup());
         }},
        {"the catalogue cleared", [&](int64_t) { ASSERT_TRUE(cache_->clear()); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cache_->clear());
        addInOneStep({{path, 1}, {"/kept", 1}});
        const int64_t id = fileId(path);
        // The Modified events give both rows a non-zero generation before the case ends one of
        // them.
        ASSERT_TRUE(cache_->addChangeEvents({change(path, ScanCacheUpdateTypeModified, true, 1),
                                             change("/kept", ScanCacheUpdateTypeModified, true, 1)}));
        ASSERT_NE(cache_->changeGeneration(id), 0u);
        c.end(id);
        EXPECT_EQ(cache_->changeGeneration(id), 0u);
        if (c.othersStay) {
            EXPECT_NE(cache_->changeGeneration(fileId("/kept")), 0u) << "another row's";
        }
    }
}

// An older file's rows keep their ids, and the id of its newest row, once that row went, is not
// given to the next.
TEST(ScanCacheUpgradeTest, RowsKeepTheirIdsAndAnIdIsNeverGivenAgain) {
    // Builds an older-format file by hand and reopens it, so the upgrade has to carry the rows
    // over.
    ScopedTaviRoot root;
    const std::string path = root / "cache.db";
    {
        // The first open creates the current schema; the block then reshapes it back to the older
        // layout.
        auto cache = ScanCache::openAtPath(path);
        ASSERT_TRUE(cache);
    }
    {
        // The files table as version 4 kept it (its triggers went with the table it replaces),
        // with row ids of its own choosing.
        SQLiteDatabase old;
        old.open(path);
        old.executeUpdate("DROP TABLE files");
        // Nor had version 4 the kept lines of the category map, their triggers, or the read
        // identities.
        for (const char* trigger : {"linked", "unlinked", "relinked", "moved"})
            old.executeUpdate(std::string("DROP TRIGGER set_members_") + trigger);
        old.executeUpdate("DROP TABLE set_member_lines");
        old.executeUpdate("DROP TABLE read_identities");
        old.executeUpdate(
            "CREATE TABLE files (filename TEXT NOT NULL, path_id INTEGER NOT NULL, size "
            "INTEGER, dirty INTEGER, filesystem BOOL NOT NULL DEFAULT FALSE, sent BOOL NOT NULL "
            "DEFAULT FALSE, PRIMARY KEY(filename, path_id))");
        // The folder row gets id 1, which the inserted files use as path_id.
        old.executeUpdate("INSERT INTO paths VALUES ('/home')");
        // Explicit rowids 3 and 9 let the test see whether the upgrade keeps ids.
        old.executeUpdate(
            "INSERT INTO files (rowid, filename, path_id, size) VALUES (3, 'a', 1, 10)");
        old.executeUpdate(
            "INSERT INTO files (rowid, filename, path_id, size, sent) VALUES (9, 'b', 1, 20, 1)");
        old.executeUpdate("UPDATE schema_version SET version = 4");
    }
    // Reopening sees version 4 and upgrades the file in place.
    auto cache = ScanCache::openAtPath(path);
    ASSERT_TRUE(cache);
    SQLiteDatabase inspector;
    inspector.open(path);
    auto idOf = [&](const char* fullPath) {
        auto rows = inspector.executeQuery("SELECT file_id FROM full_paths WHERE fullpath = ?",
                                           {std::string(fullPath)});
        return rows.nextRow() ? rows.longLongForIndex(0) : -1;
    };
    EXPECT_EQ(idOf("/home/a"), 3);
    EXPECT_EQ(idOf("/home/b"), 9);
    EXPECT_EQ(cache->countFiles(), 2);

    // A sent row that goes is remembered as removed, as before.
    ASSERT_TRUE(cache->addChangeEvents({change("/home/b", ScanCacheUpdateTypeDeleted)}));
    EXPECT_EQ(inspector.executeScalar("SELECT count(*) FROM removed WHERE path = '/home/b'"), 1);
    ASSERT_TRUE(cache->addChangeEvents({change("/home/c", ScanCacheUpdateTypeModified, true, 1)}));
    // The new row must get an id above 9, so the deleted row's id is not given out again.
    EXPECT_GT(idOf("/home/c"), 9);
    // One row went and one came, so the count stays at 2.
    EXPECT_EQ(cache->countFiles(), 2);
}

// What a sent batch read of each file is kept by path for the version sent, through a full
// scan's emptying of the catalogue; a version sent without one, or a recorded deletion, leaves
// none.
TEST_F(ScanCacheTest, ACommitKeepsTheIdentityOfWhatWasRead) {
    // Identities are keyed by path and by the backup time of the version sent.
    const std::string path = "/d/file";
    addInOneStep({{path, 1}});
    // Builds and commits a sent record; the version's time is set through the patch info so
    // readIdentity can be asked about that version.
    auto sent = [&](PreparedFile::BackupType type, uint32_t backupTime,
                    std::optional<ReadIdentity> identity) {
        auto record = std::make_shared<PreparedFile>();
        record->filename = path;
        record->backupType = type;
        record->patchInfo = PatchInfo::patchInfoForDeletion(0);
        record->patchInfo->setBTime(backupTime);
        record->readIdentity = identity;
        ASSERT_TRUE(cache_->markFilesSent({record}, "before", "after"));
    };
    const ReadIdentity read{1700000000, 5, 1700000001, 6, 12, 77, 3};
    // Nothing is kept before any commit.
    EXPECT_EQ(cache_->readIdentity(path, 1700000010), std::nullopt);
    sent(PreparedFile::BackupType::Full, 1700000010, read);
    EXPECT_EQ(cache_->readIdentity(path, 1700000010), read);
    // A different version time finds nothing.
    EXPECT_EQ(cache_->readIdentity(path, 1700000011), std::nullopt) << "another version";
    ASSERT_TRUE(cache_->clear());
    // clear() empties the catalogue but the kept identity survives.
    EXPECT_EQ(cache_->readIdentity(path, 1700000010), read) << "a full scan";
    // A later version sent without an identity leaves none for it and removes the earlier
    // version's.
    sent(PreparedFile::BackupType::Patch, 1700000020, std::nullopt);
    EXPECT_EQ(cache_->readIdentity(path, 1700000010), std::nullopt);
    EXPECT_EQ(cache_->readIdentity(path, 1700000020), std::nullopt);
    sent(PreparedFile::BackupType::Patch, 1700000030, read);
    // A recorded deletion likewise leaves no identity for the version before it.
    sent(PreparedFile::BackupType::Deleted, 1700000040, std::nullopt);
    EXPECT_EQ(cache_->readIdentity(path, 1700000030), std::nullopt);
}

// A file of the version before identities were kept gains their table, empty, and keeps its rows.
TEST(ScanCacheUpgradeTest, TheIdentitiesComeEmptyToAnEarlierFile) {
    // Turns a current file into a version-6 file by dropping the identities table, then reopens
    // it.
    ScopedTaviRoot root;
    const std::string path = root / "cache.db";
    ASSERT_TRUE(ScanCache::openAtPath(path));
    {
        SQLiteDatabase old;
        old.open(path);
        old.executeUpdate("DROP TABLE read_identities");
        old.executeUpdate("INSERT INTO paths VALUES ('/home')");
        old.executeUpdate(
            "INSERT INTO files (filename, path_id, size, sent) VALUES ('a', 1, 10, 1)");
        old.executeUpdate("UPDATE schema_version SET version = 6");
    }
    // Reopening must add the table empty and keep the existing row.
    auto cache = ScanCache::openAtPath(path);
    ASSERT_TRUE(cache);
    EXPECT_TRUE(cache->holdsPath("/home/a"));
    EXPECT_EQ(cache->readIdentity("/home/a", 7), std::nullopt);
    // The identity is kept inside a committed transaction and then read back with the same version
    // time.
    SQLiteTransaction keeping = cache->transaction();
    cache->keepReadIdentity("/home/a", 7, ReadIdentity{1, 2, 3, 4, 10, 5, 6});
    keeping.commit();
    EXPECT_EQ(cache->readIdentity("/home/a", 7), (ReadIdentity{1, 2, 3, 4, 10, 5, 6}));
}

// folders() reports only directories: a symlink to a directory and a regular file are left out
// even though all three came from events.
TEST_F(ScanCacheTest, FoldersAreRealDirectoriesOnly) {
    const std::string dir = root_ / "dir";
    const std::string link = root_ / "link";
    const std::string file = root_ / "file";
    fs::create_directory(dir);
    fs::create_directory_symlink(dir, link);
    std::ofstream(file) << "x";
    for (const auto& path : {dir, link, file}) {
        ASSERT_TRUE(cache_->addChangeEvents({change(path, ScanCacheUpdateTypeModified, true)}));
    }
    const auto folders = cache_->folders();
    ASSERT_EQ(folders.size(), 1u);
    // Each entry pairs a row id with the path; the path is the second member.
    EXPECT_EQ(folders.begin()->second, dir);
}

// Every entry below is a real folder on disk. Only the updater catalogues folders, from events
// that carry no size, and a folder keeps no size: a row with one (as the scan and the queries
// catalogue files) is not looked at.
TEST_F(ScanCacheTest, FoldersAreLookedForAmongRowsWithoutASize) {
    // Three real directories are catalogued three ways to see which rows folders() looks at.
    const std::string fromEvent = root_ / "from-event";
    const std::string markedClean = root_ / "marked-clean";
    const std::string withSize = root_ / "with-size";
    for (const auto& path : {fromEvent, markedClean, withSize}) fs::create_directory(path);
    ASSERT_TRUE(cache_->addChangeEvents({change(fromEvent, ScanCacheUpdateTypeModified, true),
                                         change(markedClean, ScanCacheUpdateTypeModified, true)}));
    // Catalogued with a size, as the scan would, so folders() skips it although it is a directory.
    ASSERT_TRUE(cache_->addFoundFileFromChurn(withSize, 4096, nullptr));
    // A clean row is still looked at; the dirty mark does not decide.
    cache_->markFilesClean({fileId(markedClean)});
    // Directories from events keep -1 even after sizes are filled, which is what keeps them among
    // rows without a size.
    cache_->addMissingFileSizes();
    EXPECT_EQ(entry(fromEvent).size, -1);

    std::set<std::string> found;
    for (const auto& [id, path] : cache_->folders()) found.insert(path);
    EXPECT_EQ(found, (std::set<std::string>{fromEvent, markedClean}));
    // The argument limits how many folders are returned; with 1 it stops after the first.
    EXPECT_EQ(cache_->folders(1).size(), 1u) << "stops at the first";
}

// attachFromDatabase makes the cache's tables and views readable from another connection under the
// schema name scancache.
TEST_F(ScanCacheTest, AttachesToAnotherDatabaseAsScancache) {
    ASSERT_TRUE(cache_->addFoundFileFromChurn("/d/a", 4, nullptr));
    SQLiteDatabase manifest;
    manifest.open(root_ / "manifest.db");
    cache_->attachFromDatabase(manifest);
    auto rows = manifest.executeQuery("SELECT fullpath, size FROM scancache.full_paths");
    ASSERT_TRUE(rows.nextRow());
    EXPECT_EQ(rows.stringForIndex(0), "/d/a");
    EXPECT_EQ(rows.longLongForIndex(1), 4);
}

// A trigger created through the inspector makes inserts of files named "bad" abort, so a batch
// fails part way and must leave nothing behind.
TEST_F(ScanCacheTest, FailuresAreReportedAndRolledBack) {
    // A trigger refuses one file so the batch fails half way.
    inspector_.executeUpdate(
        "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.filename = 'bad' BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END");
    // "/d/good" comes first in the batch, yet it and its folder must be rolled back with the
    // failing event.
    EXPECT_FALSE(cache_->addChangeEvents({change("/d/good", ScanCacheUpdateTypeModified, true),
                                          change("/d/bad", ScanCacheUpdateTypeModified, true)}));
    EXPECT_FALSE(entry("/d/good").present);
    EXPECT_EQ(count("SELECT COUNT(*) FROM paths"), 0);

    setA_.setAllFound({SetFoundFile("/s/good", 1, "/s"), SetFoundFile("/s/bad", 1, "/s")});
    // Adding a set's files fails the same way and keeps none of them.
    EXPECT_FALSE(cache_->addFilesForBackupSet(setA_));
    EXPECT_FALSE(entry("/s/good").present);

    {
        // With a caller-held transaction, one failed add does not undo the others at once, but
        // everything goes when the transaction ends without commit.
        SQLiteTransaction abandoned = cache_->transaction();
        EXPECT_FALSE(cache_->addFoundFileFromChurn("/c/bad", 1, nullptr));
        EXPECT_TRUE(cache_->addFoundFileFromChurn("/c/fine", 1, nullptr));
    }
    EXPECT_FALSE(entry("/c/fine").present);

    // The cache still works afterwards.
    EXPECT_TRUE(cache_->addChangeEvents({change("/d/good", ScanCacheUpdateTypeModified, true)}));
    EXPECT_TRUE(entry("/d/good").present);
}

// Within a step the folder of the previous file is reused without a lookup; a folder row that
// went away between transactions (or with a rolled-back one) must be made again.
TEST_F(ScanCacheTest, AFolderIsRememberedNoLongerThanItsTransaction) {
    // In a fresh catalogue "/a/x" is the first row, so it has id 1, which deleteFiles uses below.
    addInOneStep({{"/a/x", 1}});
    cache_->deleteFiles({1});
    // cleanup() removes the now empty folder "/a", so the next step must make it again.
    ASSERT_TRUE(cache_->cleanup());
    ASSERT_EQ(count("SELECT COUNT(*) FROM paths"), 0);

    {
        // The folder "/b" made here is rolled back with the transaction.
        SQLiteTransaction abandoned = cache_->transaction();
        ASSERT_TRUE(cache_->addFoundFileFromChurn("/b/x", 1, nullptr));
    }

    addInOneStep({{"/a/y", 2}, {"/a/z", 3}});
    addInOneStep({{"/b/y", 4}});
    EXPECT_EQ(entry("/a/y").size, 2);
    EXPECT_EQ(entry("/a/z").size, 3);
    EXPECT_EQ(entry("/b/y").size, 4);
    // Every file points at an existing folder row, so no remembered folder id outlived its row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE path_id NOT IN (SELECT rowid FROM paths)"),
              0);
}

// The updater and the churn engine write from their own connections: a batch that had only
// read when another one committed would fail at its first write instead of waiting its turn.
TEST_F(ScanCacheTest, ABatchHoldsTheWriteLockFromItsStart) {
    // transaction() starts a write transaction at once, so the lock is held before any write.
    SQLiteTransaction batch = cache_->transaction();
    // With a zero busy timeout the inspector's request fails at once instead of waiting.
    inspector_.setBusyTimeout(0);
    EXPECT_THROW(inspector_.executeUpdate("BEGIN IMMEDIATE"), SQLiteException);
    batch.commit();
    // After commit the lock is free, and the inspector takes and releases it.
    EXPECT_NO_THROW(inspector_.executeUpdate("BEGIN IMMEDIATE"));
    inspector_.executeUpdate("ROLLBACK");
}

// The cache uses WAL journaling, 4096-byte pages and synchronous level 1, which SQLite calls
// NORMAL.
TEST_F(ScanCacheTest, CommitsGoToAWriteAheadLogThatCanBeSynced) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
    EXPECT_EQ(count("PRAGMA page_size"), 4096);
    auto synchronous = cache_->preparedStatementForQuery("PRAGMA synchronous").executeQuery();
    ASSERT_TRUE(synchronous.nextRow());
    EXPECT_EQ(synchronous.intForIndex(0), 1) << "NORMAL";
    synchronous.finalize();
    addInOneStep({{"/d/f", 1}});
    // The WAL file appears after a committed step, and syncCommitted can then run.
    EXPECT_TRUE(fs::exists(path_ + "-wal"));
    EXPECT_NO_THROW(cache_->syncCommitted());
}

// A file of an older release, with 1 KiB pages, is rewritten with 4 KiB pages when it is opened
// alone, keeping its rows; with another connection on it the rewrite waits for a later opening.
TEST(ScanCacheUpgradeTest, AFileWithSmallPagesIsRebuiltOnceNothingElseHoldsIt) {
    // Runs once with the old file opened alone and once with another connection holding it open.
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held by another connection" : "alone");
        ScopedTaviRoot root;
        const std::string path = root / "cache.db";
        {
            SQLiteDatabase old;
            old.open(path);
            // The page size is set before any table, so the file is created with 1 KiB pages.
            old.executeUpdate("PRAGMA page_size=1024");
            old.executeUpdate("CREATE TABLE paths (path TEXT NOT NULL PRIMARY KEY)");
            old.executeUpdate(
                "CREATE TABLE files (filename TEXT NOT NULL, path_id INTEGER NOT NULL, size "
                "INTEGER, dirty INTEGER, filesystem BOOL NOT NULL DEFAULT FALSE, PRIMARY "
                "KEY(filename, path_id))");
            old.executeUpdate(
                "CREATE TABLE files_sets (file_id INTEGER, set_id INTEGER, PRIMARY KEY(file_id, "
                "set_id))");
            // Placeholder views under the current names, so the opening has to replace them during
            // the upgrade from version 1.
            old.executeUpdate("CREATE VIEW set_files AS SELECT 1");
            old.executeUpdate("CREATE VIEW full_paths AS SELECT 1");
            old.executeUpdate("CREATE TABLE schema_version (version INTEGER)");
            old.executeUpdate("INSERT INTO schema_version VALUES (1)");
            old.executeUpdate("INSERT INTO paths VALUES ('/home')");
            old.executeUpdate("INSERT INTO files VALUES ('a', 1, 10, NULL, 1)");
            old.executeQuery("PRAGMA journal_mode=WAL").finalize();
        }
        SQLiteDatabase other;
        if (held) {
            other.open(path);
            // A query through the other connection keeps it attached to the file when the cache
            // opens.
            other.executeScalar("SELECT count(*) FROM files");
        }
        auto cache = ScanCache::openAtPath(path);
        ASSERT_TRUE(cache);
        SQLiteDatabase inspector;
        inspector.open(path);
        // With another connection present the page size stays 1024 for now; alone it becomes 4096.
        EXPECT_EQ(inspector.executeScalar("PRAGMA page_size"), held ? 1024 : 4096);
        EXPECT_EQ(inspector.executeScalar(
                      "SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"),
                  1);
        EXPECT_EQ(cache->countFiles(), 1);
        // Either way the upgraded views list the old row under its folder.
        EXPECT_EQ(cache->enumeratorForFilesUnderPath("/home"), std::vector<std::string>{"/home/a"});
    }
}

// Another process that has the file open keeps the write-ahead log in place when this one
// closes; the recreated file must still start empty.
TEST(ScanCacheRecoveryTest, ADamagedFileIsRecreatedWithoutItsOldLog) {
    // Writes twenty committed rows, then damages the file through another connection that stays
    // open.
    ScopedTaviRoot root;
    const std::string path = root / "cache.db";
    {
        auto cache = ScanCache::openAtPath(path);
        ASSERT_NE(cache, nullptr);
        SQLiteTransaction step = cache->transaction();
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(cache->addFoundFileFromChurn("/old/f" + std::to_string(i), i, nullptr));
        }
        step.commit();
    }
    SQLiteDatabase otherProcess;
    otherProcess.open(path);
    // Damage that the integrity check reports: an index whose entries are not what the schema
    // says it holds. (An index the schema no longer names goes unreported once the file has a
    // free page, as the upgrade that rebuilds the files table leaves.)
    otherProcess.executeUpdate("PRAGMA writable_schema = ON");
    otherProcess.executeUpdate(
        "UPDATE sqlite_master SET sql = 'CREATE INDEX files_path_id_idx ON files(size)' WHERE "
        "name = 'files_path_id_idx'");
    // The other connection keeps the WAL file present when the cache reopens.
    ASSERT_TRUE(fs::exists(path + "-wal"));

    auto cache = ScanCache::openAtPath(path);
    ASSERT_NE(cache, nullptr);
    // The damaged file is replaced, and the recreated one holds none of the old rows, including
    // any in the WAL.
    EXPECT_TRUE(cache->wasRecreated());
    EXPECT_EQ(cache->countFiles(), 0);
    {
        // The new file accepts and commits writes.
        SQLiteTransaction step = cache->transaction();
        EXPECT_TRUE(cache->addFoundFileFromChurn("/new/f", 1, nullptr));
        step.commit();
    }
    EXPECT_EQ(cache->countFiles(), 1);
}

// A worker thread uses the cache and ends; its statements must be closed without an error on
// stderr, and the main thread's use must be unaffected.
TEST_F(ScanCacheTest, AThreadThatEndsLeavesNoStatementBehind) {
    // Stderr is captured so the test can search for the close-failure message.
    testing::internal::CaptureStderr();
    std::thread worker([&] {
        SQLiteTransaction step = cache_->transaction();
        EXPECT_TRUE(cache_->addFoundFileFromChurn("/t/a", 1, nullptr));
        step.commit();
    });
    worker.join();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Could not close database"), std::string::npos) << log;
    // This thread's statements are unaffected.
    EXPECT_TRUE(cache_->addFoundFileFromChurn("/t/b", 1, nullptr));
    // One row from the worker and one from this thread.
    EXPECT_EQ(cache_->countFiles(), 2);
}

// A path whose folder does not exist yields nullptr instead of a cache.
TEST_F(ScanCacheTest, UnopenableFileGivesNoCache) {
    EXPECT_EQ(ScanCache::openAtPath(root_ / "no/such/folder/cache.db"), nullptr);
}

}  // namespace
}  // namespace tavi
