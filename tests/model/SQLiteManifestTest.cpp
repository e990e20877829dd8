#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "foundation/SQLiteException.h"
#include "foundation/StringAdditions.h"
#include "model/ManifestReader.h"
#include "model/SQLiteManifest.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

using Entry = SQLiteManifest::DirectoryEntry;

const std::string kHash = "00112233445566778899aabbccddeeff01234567";
const std::string kEmoji = "\xF0\x9F\x98\x80";  // outside the Basic Multilingual Plane

std::string fixtureText() {
    return readFile(std::string(TAVI_TEST_DATA_DIR) + "/fixture.manifest");
}

}  // namespace

void PrintTo(const SQLiteManifest::DirectoryEntry& entry, std::ostream* os) {
    *os << "{" << entry.name << ", " << entry.fileSize << ", " << entry.attributes << "}";
}

namespace {

template <typename T>
std::vector<T> sorted(std::vector<T> values) {
    std::sort(values.begin(), values.end(), [](const T& a, const T& b) {
        if constexpr (std::is_same_v<T, Entry>) {
            return a.name < b.name;
        } else {
            return a < b;
        }
    });
    return values;
}

class SQLiteManifestTest : public testing::Test {
  protected:
    void SetUp() override {
        manifest_ = SQLiteManifest::open(folder_ / "manifest.db");
        ASSERT_NE(manifest_, nullptr);
    }

    void importFixture() { ASSERT_TRUE(manifest_->import(fixtureText())); }
    int rows(const std::string& table) {
        return manifest_->db().executeScalar("SELECT COUNT(*) FROM " + table);
    }
    PreparedFilePtr sentRecord(const std::string& name, std::shared_ptr<PatchInfo> version) {
        auto record = std::make_shared<PreparedFile>();
        record->filename = name;
        record->patchInfo = std::move(version);
        return record;
    }

    TemporaryFolder folder_;  // outlives the manifest that has its database open
    std::unique_ptr<SQLiteManifest> manifest_;
};

TEST_F(SQLiteManifestTest, ImportKeepsEveryVersionInItsTable) {
    importFixture();
    EXPECT_EQ(rows("files"), 12);
    EXPECT_EQ(rows("patches"), 14);         // live files, back.txt with its deletion
    EXPECT_EQ(rows("deleted_patches"), 4);  // gone.txt and olddir/b.txt, both versions
    EXPECT_EQ(manifest_->hash(), "abababababababababababababababababababab");
    EXPECT_EQ(manifest_->userValueForKey("other"), "a|b");
    EXPECT_EQ(manifest_->epochsWithSimpleMaps(), (std::vector<int64_t>{2000, 1000}));
}

TEST_F(SQLiteManifestTest, ListingsAtEachEpoch) {
    importFixture();
    const Entry notes10{"notes.txt", 10, 0}, notes20{"notes.txt", 20, 0}, gone{"gone.txt", 5, 0},
        link{"link", 12, 0x8000}, photo{"photo.jpg", 100, 0}, later{"later.txt", 9, 0},
        back4{"back.txt", 4, 0}, back6{"back.txt", 6, 0};
    struct Case {
        int64_t epoch;
        std::vector<Entry> files;
        std::vector<std::string> folders;
    };
    const Case cases[] = {
        {kEpochLatest, {back6, gone, later, link, notes20, photo}, {"docs", "olddir", kEmoji}},
        {1000, {back4, gone, link, notes10, photo}, {"olddir", kEmoji}},
        {2000, {link, notes20, photo}, {"docs", kEmoji}},
        {kEpochNow, {back6, later, link, notes20, photo}, {"docs", kEmoji}},
    };
    for (const Case& c : cases) {
        for (const std::string folder : {"/home/ann", "/home/ann/"}) {
            EXPECT_EQ(sorted(manifest_->filesForDirectory(folder, c.epoch)), c.files)
                << folder << " at " << c.epoch;
            EXPECT_EQ(sorted(manifest_->subDirectoryNamesForDirectory(folder, c.epoch)), c.folders)
                << folder << " at " << c.epoch;
        }
    }
    // Names outside the Basic Multilingual Plane count as one character each.
    EXPECT_EQ(manifest_->filesForDirectory("/home/ann/" + kEmoji, kEpochNow),
              (std::vector<Entry>{{"deep.txt", 2, 0}}));
    EXPECT_EQ(sorted(manifest_->subDirectoryNamesForDirectory("/home", kEpochLatest)),
              (std::vector<std::string>{"ann", "annex"}));
    EXPECT_EQ(manifest_->filesForDirectory("/home/annex", kEpochNow),
              (std::vector<Entry>{{"x.txt", 1, 0}}));
}

TEST_F(SQLiteManifestTest, VersionLookups) {
    importFixture();
    EXPECT_EQ(manifest_->patchInfo("/home/ann/gone.txt", kEpochNow), nullptr);
    EXPECT_FALSE(manifest_->hasFile("/home/ann/gone.txt"));
    auto gone = manifest_->patchInfo("/home/ann/gone.txt", kEpochLatest);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->bTime(), 1000u);
    EXPECT_EQ(gone->fileSize(), 5);
    EXPECT_TRUE(manifest_->hasFile("/home/ann/gone.txt", kEpochLatest));
    EXPECT_EQ(manifest_->patchInfo("/home/ann/gone.txt", 2500), nullptr);
    // A live file deleted at t yields its version before the deletion.
    auto back = manifest_->patchInfo("/home/ann/back.txt", 2500);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->fileSize(), 4);
    EXPECT_EQ(manifest_->fileSize("/home/ann/back.txt"), 6);

    auto notes = manifest_->patchInfo("/home/ann/notes.txt", 1500);
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->fileSize(), 10);
    EXPECT_EQ(notes->hashString(), kHash);
    EXPECT_EQ(notes->cTime(), 0xFFFFFFFFu);
    EXPECT_EQ(manifest_->modifiedTime("/home/ann/notes.txt"), 1990u);
    EXPECT_EQ(manifest_->fileSize("/home/ann/notes.txt"), 20);
    EXPECT_EQ(manifest_->modifiedTime("/nowhere"), 0u);
    EXPECT_EQ(manifest_->fileSize("/nowhere"), -1);
    EXPECT_EQ(manifest_->patchInfo("/home/ann/link", kEpochNow)->attributes(), 0x8000u);

    int64_t total = 1;
    int32_t count = 1;  // the totals are added to what the caller passes
    manifest_->totalSizeAndFileCount(total, count, "/home/ann", kEpochNow);
    EXPECT_EQ(total, 1 + 20 + 12 + 100 + 30 + 9 + 7 + 2 + 6);
    EXPECT_EQ(count, 1 + 8);
    EXPECT_EQ(manifest_->fileCount(), 10);  // live files of every name, "simple.map" too
}

// A version made at t is the one in force at t: lookups exactly at each backup time of the
// fixture (1000, 2000, 3000) and just before it.
TEST_F(SQLiteManifestTest, VersionAsOfEachBackupTime) {
    importFixture();
    constexpr int64_t kNone = -2;
    struct Case {
        const char* name;
        int64_t epoch;
        int64_t size;  // of the version found
    };
    const Case cases[] = {
        {"/home/ann/notes.txt", 999, kNone},
        {"/home/ann/notes.txt", 1000, 10},
        {"/home/ann/notes.txt", 1999, 10},
        {"/home/ann/notes.txt", 2000, 20},
        // Deleted at 2000 and back at 3000, its history in patches.
        {"/home/ann/back.txt", 1000, 4},
        {"/home/ann/back.txt", 2000, 4},
        {"/home/ann/back.txt", 2999, 4},
        {"/home/ann/back.txt", 3000, 6},
        // Deleted at 2000 for good, its history in deleted_patches.
        {"/home/ann/gone.txt", 1000, 5},
        {"/home/ann/gone.txt", 1999, 5},
        {"/home/ann/gone.txt", 2000, kNone},
        {"/home/ann/later.txt", 2999, kNone},
        {"/home/ann/later.txt", 3000, 9},
    };
    for (const Case& c : cases) {
        const auto version = manifest_->patchInfo(c.name, c.epoch);
        EXPECT_EQ(version ? version->fileSize() : kNone, c.size) << c.name << " at " << c.epoch;
        EXPECT_EQ(manifest_->hasFile(c.name, c.epoch), c.size != kNone)
            << c.name << " at " << c.epoch;
    }
}

TEST_F(SQLiteManifestTest, DeletionAndUndeletionMoveTheHistory) {
    importFixture();
    const std::string name = "/home/ann/notes.txt";
    auto deletion = PatchInfo::patchInfoForDeletion();
    deletion->setBTime(4000);
    ASSERT_TRUE(manifest_->addFiles({sentRecord(name, deletion)}));
    EXPECT_EQ(rows("deleted_patches"), 4 + 3);
    EXPECT_EQ(rows("patches"), 14 - 2);
    EXPECT_FALSE(manifest_->hasFile(name));
    EXPECT_EQ(manifest_->patchInfo(name, kEpochLatest)->fileSize(), 20);

    auto back =
        PatchInfo::patchInfoWithHashString(5000, 4990, 0, 6000000000LL, -1, 6000000000LL, 0, kHash);
    ASSERT_TRUE(manifest_->addFiles({sentRecord(name, back)}));
    EXPECT_EQ(rows("deleted_patches"), 4);
    EXPECT_EQ(rows("patches"), 14 + 2);
    EXPECT_EQ(manifest_->fileSize(name), 6000000000LL);  // sizes beyond 4 GiB stay exact
    // The same version sent twice replaces its row.
    ASSERT_TRUE(manifest_->addFiles({sentRecord(name, back)}));
    EXPECT_EQ(rows("patches"), 14 + 2);
    // The category map is recorded under its stealth name; a new name gets a row.
    auto map = sentRecord("/var/lib/tavi/map",
                          PatchInfo::patchInfoWithHashString(6000, 6000, 0, 70, -1, 70, 0, kHash));
    map->stealthFilename = kSimpleMapName;
    ASSERT_TRUE(manifest_->addFiles({map, sentRecord("/new", back)}));
    EXPECT_EQ(manifest_->epochsWithSimpleMaps(), (std::vector<int64_t>{6000, 2000, 1000}));
    EXPECT_TRUE(manifest_->hasFile("/new"));
    // A record without a version fails the whole batch.
    EXPECT_FALSE(manifest_->addFiles({sentRecord("/other", back), sentRecord("/bad", nullptr)}));
    EXPECT_FALSE(manifest_->hasFile("/other"));
}

TEST_F(SQLiteManifestTest, ImportOfManyFilesKeepsEachVersionWithItsFile) {
    // More rows than one insert statement takes, so that whole statements and the last,
    // shorter one both run for each table.
    constexpr int kFiles = 150;
    std::string text = "FILES\n";
    for (int i = 0; i < kFiles; ++i) {
        const bool deleted = i % 10 == 0;
        auto second = deleted ? PatchInfo::patchInfoWithHashString(2000, 0, 0, -1, -1, 0, 0,
                                                                   PatchInfo::kDeletionHashString)
                              : PatchInfo::patchInfoWithHashString(2000, 1990, 0, 1000 + i, -1,
                                                                   1000 + i, 0644, kHash);
        text +=
            "/many/f" + std::to_string(i) + "\n" +
            PatchInfo::patchInfoWithHashString(1000, 990, 0, i, -1, i, 0644, kHash)->patchLine() +
            "\n" + second->patchLine() + "\nend\n\n";
    }
    ASSERT_TRUE(manifest_->import(text));
    EXPECT_EQ(rows("files"), kFiles);
    EXPECT_EQ(rows("patches"), 2 * (kFiles - kFiles / 10));
    EXPECT_EQ(rows("deleted_patches"), 2 * (kFiles / 10));
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "/many/f" + std::to_string(i);
        const bool deleted = i % 10 == 0;
        EXPECT_EQ(manifest_->hasFile(name), !deleted) << name;
        EXPECT_EQ(manifest_->patchInfo(name, kEpochLatest)->fileSize(), deleted ? i : 1000 + i)
            << name;
        EXPECT_EQ(manifest_->patchInfo(name, 1500)->fileSize(), i) << name;
    }
}

// The sizes come from the server: totals must neither wrap nor raise, and the text manifest and
// manifest.db must give the same answer.
TEST_F(SQLiteManifestTest, TotalsStopAtTheLargestSizeInBothManifests) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        std::vector<int64_t> sizes;
        int64_t total;
    };
    const Case cases[] = {
        {{1, 2}, 3},
        {{kMax - 20, 20}, kMax},
        {{kMax, 20}, kMax},
        {{kMax, kMax, kMax}, kMax},
    };
    for (const Case& c : cases) {
        std::string text = "FILES\n";
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            text += "/f" + std::to_string(i) + "\n1000:990:-1:" + std::to_string(c.sizes[i]) +
                    ":-1:" + kHash + ":1:0\nend\n\n";
        }
        SCOPED_TRACE(text);
        ASSERT_TRUE(manifest_->import(text));
        EXPECT_EQ(Manifest::manifestWithString(text)->totalSize(), c.total);
        EXPECT_EQ(manifest_->totalSize(), c.total);
        // Added to what the caller passes, which may tip it over too.
        int64_t total = 5;
        int32_t count = 0;
        manifest_->totalSizeAndFileCount(total, count, "/", kEpochNow);
        EXPECT_EQ(total, c.total > kMax - 5 ? kMax : c.total + 5);
        EXPECT_EQ(count, static_cast<int32_t>(c.sizes.size()));
    }
}

// A short patch line has no backup time (0). Listed after a dated line it is the older version
// for manifest.db, which orders by backup time, and the text manifest must agree.
TEST_F(SQLiteManifestTest, BothManifestsTakeTheNewestBackupTimeAsCurrent) {
    const std::string dated10 = "1000:990:-1:10:-1:" + kHash + ":10:0\n";
    const std::string datedDeletion =
        "1000:990:-1:-1:0:" + std::string(PatchInfo::kDeletionHashString) + ":0:0\n";
    const std::string short20 = "880:-1:20:-1:" + kHash + ":20:0\n";
    const std::string shortDeletion =
        "880:-1:-1:0:" + std::string(PatchInfo::kDeletionHashString) + ":0:0\n";
    struct Case {
        const char* what;
        std::string lines;
        int64_t size;  // of the current version, -1 for a deleted file
        uint32_t mtime;
    };
    const Case cases[] = {
        {"dated, then short", dated10 + short20, 10, 990},
        {"short, then dated", short20 + dated10, 10, 990},
        {"dated deletion, then short", datedDeletion + short20, -1, 990},
        {"dated, then short deletion", dated10 + shortDeletion, 10, 990},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = "FILES\n/f\n" + c.lines + "end\n\n";
        ASSERT_TRUE(manifest_->import(text));
        auto plain = Manifest::manifestWithString(text);
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(plain->fileSize("/f"), c.size);
        EXPECT_EQ(manifest_->fileSize("/f"), c.size);
        EXPECT_EQ(plain->modifiedTime("/f"), c.mtime);
        EXPECT_EQ(manifest_->modifiedTime("/f"), c.size < 0 ? 0u : c.mtime);
        EXPECT_EQ(manifest_->hasFile("/f"), c.size >= 0);
        EXPECT_EQ(plain->totalSize(), manifest_->totalSize());
        EXPECT_EQ(plain->fileCount(), manifest_->fileCount());
    }
}

TEST_F(SQLiteManifestTest, FailedImportLeavesThePreviousContents) {
    importFixture();
    // The database refuses one name, half-way through the import.
    manifest_->db().executeUpdate(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON files WHEN NEW.filename = '/b' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::string refused = "FILES\n/a\n1:2:-1:3:-1:" + kHash + ":3:0\nend\n\n/b\nend\n\n";
    EXPECT_THROW(manifest_->import(refused), SQLiteException);
    EXPECT_EQ(rows("files"), 12);
    EXPECT_EQ(manifest_->fileSize("/home/ann/notes.txt"), 20);
    EXPECT_EQ(manifest_->hash(), "abababababababababababababababababababab");
}

// A name or a user key listed twice must not fail every sync: the later listing replaces the
// earlier one, versions and all, in manifest.db as in the in-memory reading.
TEST_F(SQLiteManifestTest, ALaterListingOfANameOrKeyReplacesTheEarlier) {
    const std::string live3 = "1:2:-1:3:-1:" + kHash + ":3:0\n";
    const std::string live5 = "4:5:-1:5:-1:" + kHash + ":5:0\n";
    const std::string deletion =
        "6:6:-1:-1:0:" + std::string(PatchInfo::kDeletionHashString) + ":0:0\n";
    struct Case {
        const char* what;
        std::string files;
        int64_t size;  // of /a's current version, -1 for a deleted file
        int live;      // rows in patches
        int deleted;   // rows in deleted_patches
    };
    const Case cases[] = {
        {"listed again", "/a\n" + live3 + "end\n\n/b\n" + live3 + "end\n\n/a\n" + live5 + "end\n\n",
         5, 2, 0},
        {"listed again as deleted", "/a\n" + live3 + live5 + "end\n\n/a\n" + deletion + "end\n\n",
         -1, 0, 1},
        {"deleted, then listed live", "/a\n" + live3 + deletion + "end\n\n/a\n" + live5 + "end\n\n",
         5, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = "FILES\n" + c.files + "\nUSER\nk|first\nk|second\n\n";
        ASSERT_TRUE(manifest_->import(text));
        auto plain = Manifest::manifestWithString(text);
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(manifest_->fileSize("/a"), c.size);
        EXPECT_EQ(plain->fileSize("/a"), c.size);
        EXPECT_EQ(rows("patches"), c.live);
        EXPECT_EQ(rows("deleted_patches"), c.deleted);
        EXPECT_EQ(plain->fileCount(), manifest_->fileCount());
        EXPECT_EQ(plain->totalSize(), manifest_->totalSize());
        EXPECT_EQ(manifest_->userValueForKey("k"), "second");
        EXPECT_EQ(plain->userValueForKey("k"), "second");
    }
}

// A server keeps a deletion's own time, so a file deleted within the second of
// its last backup has two versions at one time in every later manifest. The
// import must keep the later, as addFiles did when they were sent, not fail
// every sync from then on.
TEST_F(SQLiteManifestTest, OfTwoVersionsAtOneTimeTheLaterIsKept) {
    const std::string deletion =
        "1000:1000:-1:-1:0:" + std::string(PatchInfo::kDeletionHashString) + ":0:0\n";
    const std::string live10 = "1000:990:-1:10:-1:" + kHash + ":10:0\n";
    const std::string live20 = "1000:995:-1:20:-1:" + kHash + ":20:0\n";
    struct Case {
        const char* what;
        std::string lines;
        int64_t size;  // of the current version, -1 for a deleted file
    };
    const Case cases[] = {
        {"deleted in the second of its backup", "900:900:-1:8:-1:" + kHash + ":8:0\n" + live10 +
                                                    deletion,
         -1},
        {"back in the second of its deletion", deletion + live20, 20},
        {"two contents", live10 + live20, 20},
        {"two contents, short lines", "990:-1:10:-1:" + kHash + ":10:0\n995:-1:20:-1:" + kHash +
                                          ":20:0\n",
         20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = "FILES\n/f\n" + c.lines + "end\n\n";
        ASSERT_TRUE(manifest_->import(text));
        EXPECT_EQ(manifest_->fileSize("/f"), c.size);
        EXPECT_EQ(manifest_->hasFile("/f"), c.size >= 0);
        EXPECT_EQ(rows(c.size < 0 ? "deleted_patches" : "patches"),
                  std::count(c.lines.begin(), c.lines.end(), '\n') - 1);

        // What addFiles made of the same versions, sent one after the other.
        std::vector<PatchInfo> versions;
        std::istringstream lines(c.lines);
        for (std::string line; std::getline(lines, line);)
            ASSERT_TRUE(ManifestReader::parsePatchLine(line, versions));
        auto sent = SQLiteManifest::open(folder_ / (std::string(c.what) + ".db"));
        for (const PatchInfo& version : versions)
            ASSERT_TRUE(sent->addFiles({sentRecord("/f", std::make_shared<PatchInfo>(version))}));
        EXPECT_EQ(*sent->patchInfo("/f", kEpochLatest), *manifest_->patchInfo("/f", kEpochLatest));
        EXPECT_EQ(sent->fileSize("/f"), c.size);
    }
}

// Each name keeps the backup time of its newest version in patches, for change detection's
// whole comparison. Whatever wrote patches, the kept times must be what grouping the versions
// finds, and NULL for a file without a version there.
TEST_F(SQLiteManifestTest, TheKeptNewestBackupTimeIsThatOfTheNewestVersionInPatches) {
    auto live = [](uint32_t time) {
        return PatchInfo::patchInfoWithHashString(time, 990, 0, 8, -1, 8, 0, kHash);
    };
    auto deletion = [](uint32_t time) {
        auto version = PatchInfo::patchInfoForDeletion();
        version->setBTime(time);
        return version;
    };
    auto send = [&](PreparedFileList files) { return manifest_->addFiles(files); };
    const std::string notes = "/home/ann/notes.txt";
    constexpr int64_t kNone = -1;
    struct Step {
        const char* what;
        std::function<void()> run;
        int64_t notesNewest;  // what both must find for notes.txt
    };
    const Step steps[] = {
        {"imported", [&] { importFixture(); }, 2000},
        {"a new version", [&] { ASSERT_TRUE(send({sentRecord(notes, live(3000))})); }, 3000},
        {"an older version sent late",
         [&] { ASSERT_TRUE(send({sentRecord(notes, live(2500))})); }, 3000},
        {"deleted", [&] { ASSERT_TRUE(send({sentRecord(notes, deletion(4000))})); }, kNone},
        {"back, stamped before its deletion",
         [&] { ASSERT_TRUE(send({sentRecord(notes, live(3500))})); }, 4000},
        {"a batch: new names, one twice, one back from deletion, one deleted",
         [&] {
             ASSERT_TRUE(send({sentRecord("/new", live(5000)), sentRecord("/new", live(6000)),
                               sentRecord("/home/ann/gone.txt", live(5000)),
                               sentRecord("/home/ann/link", deletion(5000)),
                               sentRecord(notes, live(4000000000u))}));
         },
         4000000000},
        {"a batch the database refuses",
         [&] {
             EXPECT_FALSE(send({sentRecord(notes, deletion(4000000001u)),
                                sentRecord("/refused", nullptr)}));
         },
         4000000000},
        {"imported again, replacing everything",
         [&] {
             ASSERT_TRUE(manifest_->import("FILES\n" + notes + "\n1500:990:-1:8:-1:" + kHash +
                                           ":8:0\nend\n\n/other\n1200:990:-1:8:-1:" + kHash +
                                           ":8:0\nend\n\n"));
         },
         1500},
        {"a name listed twice, the later listing older",
         [&] {
             ASSERT_TRUE(manifest_->import("FILES\n" + notes + "\n1500:990:-1:8:-1:" + kHash +
                                           ":8:0\nend\n\n/b\n1:2:-1:3:-1:" + kHash +
                                           ":3:0\nend\n\n" + notes + "\n700:990:-1:8:-1:" +
                                           kHash + ":8:0\nend\n\n"));
         },
         700},
        {"the fixture and a batch", [&] {
             importFixture();
             ASSERT_TRUE(send({sentRecord(notes, live(3000)), sentRecord("/n", live(3000))}));
         },
         3000},
        {"upgraded from a manifest.db without kept times",
         [&] {
             manifest_->db().executeUpdate("ALTER TABLE files DROP COLUMN newest_backuptime");
             manifest_->db().executeUpdate("UPDATE schema_version SET version = 4");
             manifest_.reset();
             manifest_ = SQLiteManifest::open(folder_ / "manifest.db");
             ASSERT_NE(manifest_, nullptr);
         },
         3000},
        {"cleared", [&] { manifest_->clear(); }, kNone},
    };
    auto rowsOf = [&](const std::string& sql) {
        std::vector<std::pair<std::string, int64_t>> found;
        for (auto rows = manifest_->db().executeQuery(sql); rows.nextRow();) {
            found.emplace_back(rows.stringForIndex(0).value_or(""), rows.longLongForIndex(1));
        }
        return found;
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        const auto kept = rowsOf(
            "SELECT filename, newest_backuptime FROM files WHERE newest_backuptime IS NOT NULL "
            "ORDER BY filename");
        EXPECT_EQ(kept, rowsOf("SELECT f.filename, MAX(p.backuptime) FROM files f JOIN patches p "
                               "ON p.file_id = f.rowid GROUP BY f.rowid ORDER BY f.filename"));
        const auto notesRow = std::find_if(kept.begin(), kept.end(),
                                           [&](const auto& row) { return row.first == notes; });
        EXPECT_EQ(notesRow == kept.end() ? kNone : notesRow->second, step.notesNewest);
    }
}

TEST_F(SQLiteManifestTest, ImportAndClearReplaceEverything) {
    importFixture();
    ASSERT_TRUE(manifest_->import("FILES\n/b\n1:2:-1:3:-1:" + kHash + ":3:0\nend\n"));
    EXPECT_EQ(rows("files"), 1);
    EXPECT_EQ(manifest_->userValueForKey("_hash"), std::nullopt);
    Manifest::setStartingHash(std::string(40, 'f'));
    EXPECT_EQ(manifest_->hash(), std::string(40, 'f'));
    manifest_->clear();
    EXPECT_EQ(rows("files") + rows("patches") + rows("user"), 0);
    ASSERT_TRUE(manifest_->import(""));
    EXPECT_EQ(rows("files"), 0);
    Manifest::setStartingHash("");
}

TEST_F(SQLiteManifestTest, RunningHashKnownAnswers) {
    manifest_->updateRunningHash({});  // no starting value, nothing sent
    EXPECT_EQ(manifest_->hash(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    manifest_->setHash(std::string(40, '0'));
    auto file = std::make_shared<PreparedFile>();
    file->filename = "/a\nb";  // fed escaped
    file->hash = std::string(20, '1') + std::string(20, '1');
    auto map = std::make_shared<PreparedFile>();
    map->filename = "/var/lib/tavi/map";
    map->stealthFilename = kSimpleMapName;
    map->hash = std::string(40, '2');
    manifest_->updateRunningHash({file, map});
    EXPECT_EQ(manifest_->hash(), "079737d01e9af0e5b50855ffcf9dc8b5ff2df6b4");

    // A stored value shorter or longer than 40 characters is read only as far as it goes.
    manifest_->setHash("abc");
    manifest_->updateRunningHash({});
    EXPECT_EQ(manifest_->hash(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    manifest_->setHash(std::string(40, 'f') + "extra");
    manifest_->updateRunningHash({});
    EXPECT_EQ(manifest_->hash(), "e0bbc5c28208d8909a27a5890216e24da6eb8cd3");
}

// The commit of an accepted batch: the running hash moves only together with
// the versions, so a failed commit cannot leave the local hash equal to the
// server's while versions are missing.
TEST_F(SQLiteManifestTest, ABatchAdvancesTheRunningHashOnlyWithItsVersions) {
    manifest_->setHash(std::string(40, '0'));
    auto version = PatchInfo::patchInfoWithHashString(5000, 4990, 0, 8, -1, 8, 0, kHash);
    auto good = sentRecord("/good", version);
    good->hash = kHash;
    auto bad = sentRecord("/bad", nullptr);
    bad->hash = kHash;
    EXPECT_FALSE(manifest_->addFilesAdvancingRunningHash({good, bad}));
    EXPECT_EQ(manifest_->hash(), std::string(40, '0'));
    EXPECT_FALSE(manifest_->hasFile("/good"));

    auto reference = SQLiteManifest::open(folder_ / "reference.db");
    reference->setHash(std::string(40, '0'));
    reference->updateRunningHash({good});
    ASSERT_TRUE(manifest_->addFilesAdvancingRunningHash({good}));
    EXPECT_EQ(manifest_->hash(), reference->hash());
    EXPECT_TRUE(manifest_->hasFile("/good"));
}

// Names that an earlier version sent as raw bytes are imported with those bytes and browsed
// like any other: the folder queries count their characters as SQLite does, also a
// continuation byte that no lead byte starts.
TEST_F(SQLiteManifestTest, NamesThatAreNotUTF8AreImportedAndBrowsedWithTheirBytes) {
    const std::string live = "1:2:-1:3:-1:" + kHash + ":3:0\nend\n\n";
    std::string text = "FILES\n";
    for (const char* name : {"/d/\xFF\xFE.txt", "/d/caf\xE9", "/d/ok.txt", "/d/\x80x/f.txt",
                             "/d/a\x80/g.txt", "/d/\xC3\xA9\x80/h.txt", "///d/%FF.e/i.txt"}) {
        text += std::string(name) + "\n" + live;
    }
    ASSERT_TRUE(manifest_->import(text));
    EXPECT_EQ(sorted(manifest_->filesForDirectory("/d", kEpochNow)),
              (std::vector<Entry>{{"caf\xE9", 3, 0}, {"ok.txt", 3, 0}, {"\xFF\xFE.txt", 3, 0}}));
    EXPECT_EQ(sorted(manifest_->subDirectoryNamesForDirectory("/d", kEpochLatest)),
              (std::vector<std::string>{"a\x80", "\x80x", "\xC3\xA9\x80", "\xFF.e"}));
    const std::pair<std::string, std::string> folders[] = {
        {"/d/\x80x", "f.txt"},
        {"/d/a\x80", "g.txt"},
        {"/d/\xC3\xA9\x80", "h.txt"},
        {"/d/\xFF.e", "i.txt"},
    };
    for (const auto& [folder, file] : folders) {
        EXPECT_EQ(manifest_->filesForDirectory(folder, kEpochNow),
                  (std::vector<Entry>{{file, 3, 0}}))
            << folder;
        int64_t size = 0;
        int32_t count = 0;
        manifest_->totalSizeAndFileCount(size, count, folder, kEpochNow);
        EXPECT_EQ(count, 1) << folder;
    }
}

// A name that is not UTF-8 may be on the server twice: as the raw bytes an earlier version
// sent and in the encoded form this one sends. Both listings are one file, whichever comes
// first: every version kept, the newest current, a deletion under either form the end of it,
// in manifest.db as in the in-memory reading, and at every time as if it had been listed once.
TEST_F(SQLiteManifestTest, ListingsOfOneNameInBothFormsAreOneFile) {
    const std::string raw = "/d/\xFF";
    const std::string encoded = qvrEscapeFilename(raw);
    ASSERT_NE(encoded, raw);
    auto live = [](int time, int size) {
        const std::string t = std::to_string(time), n = std::to_string(size);
        return t + ":" + t + ":-1:" + n + ":-1:" + kHash + ":" + n + ":0\n";
    };
    auto deletion = [](int time) {
        const std::string t = std::to_string(time);
        return t + ":" + t + ":-1:-1:0:" + std::string(PatchInfo::kDeletionHashString) + ":0:0\n";
    };
    struct Case {
        const char* what;
        std::string rawLines;
        std::string encodedLines;
        int64_t size;  // of the current version, -1 for a deleted file
    };
    const Case cases[] = {
        {"changed", live(100, 8), live(200, 16), 16},
        {"changed twice", live(100, 8), live(200, 16) + live(300, 24), 24},
        {"changed, then deleted", live(100, 8), live(200, 16) + deletion(300), -1},
        {"deleted at once", live(100, 8), deletion(200), -1},
        {"deleted in the raw form", live(100, 8) + deletion(300), live(200, 16), -1},
        {"deleted, then back", live(100, 8), deletion(200) + live(300, 24), 24},
    };
    const std::string other = "/d/ok\n" + live(100, 8) + "end\n\n";
    auto once = SQLiteManifest::open(folder_ / "once.db");
    for (const Case& c : cases) {
        ASSERT_TRUE(
            once->import("FILES\n" + raw + "\n" + c.rawLines + c.encodedLines + "end\n\n" + other));
        for (const bool rawFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (rawFirst ? ", raw form first" : ", encoded first"));
            const std::string rawListing = raw + "\n" + c.rawLines + "end\n\n";
            const std::string encodedListing = encoded + "\n" + c.encodedLines + "end\n\n";
            const std::string text =
                "FILES\n" + (rawFirst ? rawListing + encodedListing : encodedListing + rawListing) +
                other;
            ASSERT_TRUE(manifest_->import(text));
            auto plain = Manifest::manifestWithString(text);
            ASSERT_NE(plain, nullptr);
            EXPECT_EQ(rows("files"), 2);
            EXPECT_EQ(manifest_->fileSize(raw), c.size);
            EXPECT_EQ(plain->fileSize(raw), c.size);
            EXPECT_EQ(manifest_->hasFile(raw, kEpochNow), c.size >= 0);
            EXPECT_EQ(manifest_->fileCount(), plain->fileCount());
            EXPECT_EQ(manifest_->filesForDirectory("/d", kEpochNow).size(), c.size >= 0 ? 2u : 1u);
            for (const int64_t epoch :
                 {kEpochNow, kEpochLatest, int64_t{150}, int64_t{250}, int64_t{350}}) {
                auto merged = manifest_->patchInfo(raw, epoch);
                auto listedOnce = once->patchInfo(raw, epoch);
                ASSERT_EQ(merged == nullptr, listedOnce == nullptr) << "at " << epoch;
                if (merged) {
                    EXPECT_EQ(*merged, *listedOnce) << "at " << epoch;
                }
            }
        }
    }
}

TEST_F(SQLiteManifestTest, HasAdditionalSlashCountsCharactersAndChecksItsArguments) {
    SQLiteDatabase& db = manifest_->db();
    struct Case {
        const char* sql;
        int expected;
    };
    const Case cases[] = {
        {"SELECT HasAdditionalSlash(0, NULL)", 0},
        {"SELECT HasAdditionalSlash(4, '/a/bc/d')", 2},
        {"SELECT HasAdditionalSlash(4, '/a/bc')", 0},
        {"SELECT HasAdditionalSlash(2, '/\xF0\x9F\x98\x80/x')", 1},
        {"SELECT HasAdditionalSlash(2, '/a\x80/x')", 2},
        {"SELECT HasAdditionalSlash(2, '/\xFF\x80/x')", 1},
        {"SELECT HasAdditionalSlash(99, '/a/b')", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db.executeScalar(c.sql), c.expected) << c.sql;
    }
    EXPECT_THROW(db.executeScalar("SELECT HasAdditionalSlash('x', '/a/b')"), SQLiteException);
    EXPECT_THROW(db.executeScalar("SELECT HasAdditionalSlash(-1, '/a/b')"), SQLiteException);
}

TEST_F(SQLiteManifestTest, OtherThreadsGetTheFunctionToo) {
    importFixture();
    std::vector<Entry> listing;
    testing::internal::CaptureStderr();
    std::thread([&] { listing = manifest_->filesForDirectory("/home/annex", kEpochNow); }).join();
    // The thread's cached statements are let go before its connection closes.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(listing, (std::vector<Entry>{{"x.txt", 1, 0}}));
}

}  // namespace
}  // namespace tavi
