#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "backup/ChangeDetection.h"
#include "backup/RunTemporaryFolder.h"
#include "foundation/FileManagerAdditions.h"
#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteTransaction.h"
#include "foundation/StringAdditions.h"
#include "model/BackupSet.h"
#include "model/SQLiteManifest.h"
#include "model/ScanCache.h"
#include "support/StderrCapture.h"
#include "support/TestFiles.h"
#include "transfer/Encrypter.h"
#include "transfer/RDiffSignature.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
using Type = PreparedFile::BackupType;

// The versions' backup time, given after the read: later than the files' modification times.
constexpr uint32_t kBackupTime = 1710000000;
constexpr time_t kOnDisk = 1700000000;

void setModificationTime(const std::string& path, time_t seconds, long nanoseconds = 0) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ChangeDetectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "tmp");
        setTemporaryDirectory(root_ / "tmp");
        cache_ = ScanCache::openAtPath(root_ / "cache.db");
        manifest_ = SQLiteManifest::open(root_ / "manifest.db");
        folder_ = RunTemporaryFolder::make();
        ASSERT_TRUE(cache_ && manifest_ && folder_);
        // As a full scan leaves it: only such a catalogue's missing files are deletions.
        cache_->markFilledByFullScan();
        inspector_.open(root_ / "cache.db");
    }
    void TearDown() override { setTemporaryDirectory(std::nullopt); }

    std::string onDisk(const std::string& name, const std::string& contents,
                       time_t mtime = kOnDisk) {
        std::string path = data_ + "/" + name;
        writeFile(path, contents);
        setModificationTime(path, mtime);
        return path;
    }

    int64_t catalogue(const std::string& path, bool dirty, const BackupSet* set = nullptr) {
        EXPECT_TRUE(cache_->addFoundFileFromChurn(path, 1, set));
        int64_t id = fileId(path);
        if (!dirty) cache_->markFilesClean({id});
        return id;
    }

    // The catalogue row of a path: its id, or -1 when there is none.
    int64_t fileId(const std::string& path) {
        auto rows = inspector_.executeQuery("SELECT file_id FROM full_paths WHERE fullpath = ?",
                                            {path});
        return rows.nextRow() ? rows.longLongForIndex(0) : -1;
    }
    void markDirty(const std::string& path) {
        inspector_.executeUpdate(
            "UPDATE files SET dirty = 1 WHERE rowid = (SELECT file_id FROM full_paths WHERE "
            "fullpath = ?)",
            {path});
    }
    bool isDirty(const std::string& path) {
        auto rows =
            inspector_.executeQuery("SELECT dirty FROM full_paths WHERE fullpath = ?", {path});
        return rows.nextRow() && !rows.indexIsNull(0);
    }

    // A version in the manifest; `committed`: its batch's commit kept the identity of the read.
    std::shared_ptr<PatchInfo> send(const std::string& name, uint32_t mtime, int64_t fileSize,
                                     bool deletion = false, uint32_t backupTime = kBackupTime,
                                     bool committed = true) {
        auto record = std::make_shared<PreparedFile>();
        record->filename = name;
        const uint8_t hash[PatchInfo::kHashLength] = {7, 7, 7};
        record->patchInfo = deletion ? PatchInfo::patchInfoForDeletion()
                                     : PatchInfo::patchInfo(backupTime, mtime, 0, fileSize, -1,
                                                            fileSize + 100, 0, hash);
        EXPECT_TRUE(manifest_->addFiles({record}));
        // As the commit of a read keeps it: the identity of what is on the disk now.
        struct stat info {};
        if (committed && !deletion && lstat(name.c_str(), &info) == 0)
            cache_->keepReadIdentity(name, backupTime, ReadIdentity::of(info));
        return record->patchInfo;
    }

    // As the commit of a sent version saves its signature.
    static void madeFor(RDiffSignature& signature, const PatchInfo& version) {
        signature.setBackupTime(version.bTime());
        signature.setMTime(version.mTime());
        signature.setFileSize(version.fileSize());
        signature.setPatchSize(version.patchSize());
        signature.setPatchHash(version.hash());
    }

    ChangeDetection detect(int expected = 0) {
        ChangeDetection detection(*cache_, *manifest_, sets_, *folder_);
        EXPECT_EQ(detection.run(), expected);
        return detection;
    }

    ScopedTaviRoot root_;
    std::string data_ = root_ / "data";
    std::unique_ptr<ScanCache> cache_;
    std::unique_ptr<SQLiteManifest> manifest_;
    std::unique_ptr<RunTemporaryFolder> folder_;
    std::vector<std::shared_ptr<BackupSet>> sets_;
    SQLiteDatabase inspector_;
};

TEST_F(ChangeDetectionTest, TheTwoPassesFindNewChangedAndDeletedFiles) {
    struct Case {
        const char* name;
        bool onDisk;
        bool catalogued;
        bool dirty;
        enum { None, Same, SameAfterAnother, OlderTime, OtherSize, Deletion } version;
        std::optional<Type> record;
        bool staysCatalogued;
        bool dirtyAfter;
        bool inASet = false;
    };
    const Case cases[] = {
        {"new", true, true, true, Case::None, Type::Full, true, true},
        {"new, in a backup set only", true, true, true, Case::None, Type::Full, true, true, true},
        {"unchanged, in a backup set only", true, true, true, Case::Same, std::nullopt, true,
         false, true},
        {"never sent though clean", true, true, false, Case::None, Type::Full, true, false},
        {"changed by time", true, true, true, Case::OlderTime, Type::Full, true, true},
        {"changed by size only", true, true, true, Case::OtherSize, Type::Full, true, true},
        {"touched but unchanged", true, true, true, Case::Same, std::nullopt, true, false},
        {"unchanged", true, true, false, Case::Same, std::nullopt, true, false},
        {"unchanged, sent twice", true, true, true, Case::SameAfterAnother, std::nullopt, true,
         false},
        {"gone, sent twice", false, true, true, Case::SameAfterAnother, Type::Deleted, false,
         false},
        {"back after a deletion", true, true, true, Case::Deletion, Type::Full, true, true},
        {"gone from the disk", false, true, true, Case::Same, Type::Deleted, false, false},
        {"gone before it was sent", false, true, true, Case::None, std::nullopt, false, false},
        {"out of the selection", true, false, false, Case::Same, Type::Deleted, false, false},
        {"out of the selection, deleted already", true, false, false, Case::Deletion,
         std::nullopt, false, false},
    };
    const std::string contents = "twelve bytes";  // padded to 16
    const BackupSet documents(1, "Documents", {}, true);
    std::map<std::string, const Case*> byPath;
    for (const Case& c : cases) {
        std::string path = data_ + "/" + c.name;
        if (c.onDisk) onDisk(c.name, contents);
        if (c.catalogued) catalogue(path, c.dirty, c.inASet ? &documents : nullptr);
        if (c.version == Case::Deletion) send(path, kOnDisk, 16);
        if (c.version == Case::SameAfterAnother) send(path, kOnDisk - 9, 24, false, kBackupTime - 9);
        if (c.version != Case::None) {
            send(path, c.version == Case::OlderTime ? kOnDisk - 1 : kOnDisk,
                 c.version == Case::OtherSize ? 24 : 16, c.version == Case::Deletion);
        }
        byPath[path] = &c;
    }
    send("simple.map", kOnDisk, 40);

    ChangeDetection detection = detect();
    std::map<std::string, PreparedFilePtr> found;
    for (const auto& record : detection.records()) found[record->filename] = record;
    for (const auto& [path, c] : byPath) {
        SCOPED_TRACE(c->name);
        auto it = found.find(path);
        ASSERT_EQ(it != found.end(), c->record.has_value());
        if (c->record) {
            const PreparedFile& record = *it->second;
            EXPECT_EQ(record.backupType, *c->record);
            if (*c->record == Type::Full) {
                EXPECT_EQ(record.fileSize, 16u);
                EXPECT_EQ(record.id, fileId(path));
            } else {
                EXPECT_FALSE(record.fileSize || record.id);
            }
        }
        EXPECT_EQ(fileId(path) >= 0, c->staysCatalogued);
        EXPECT_EQ(isDirty(path), c->dirtyAfter);
    }
    EXPECT_EQ(found.size(), 9u) << "simple.map is no local file";
}

// The root folder is the one folder whose full paths are not folder + "/" + name: a run that
// reads only what changed must still record the deletion of a file directly under "/", however
// the file left.
TEST_F(ChangeDetectionTest, AFastRunRecordsTheDeletionOfAFileDirectlyUnderTheRoot) {
    const std::string prefix = "/tavi-test-gone-" + std::to_string(getpid()) + "-";
    using Leaving = std::function<void(ScanCache&, const std::string&)>;
    const std::pair<const char*, Leaving> ways[] = {
        {"deleted",
         [](ScanCache& cache, const std::string& path) {
             EXPECT_TRUE(cache.addChangeEvents({{path, ScanCacheUpdateTypeDeleted, true, nullptr}}));
         }},
        {"changed, then found gone",
         [](ScanCache& cache, const std::string& path) {
             EXPECT_TRUE(cache.addChangeEvents({{path, ScanCacheUpdateTypeModified, true, nullptr}}));
         }},
        {"unselected",
         [](ScanCache& cache, const std::string& path) {
             EXPECT_TRUE(cache.removeFoundFileFromChurn(path, nullptr));
         }},
    };
    for (const auto& [way, leave] : ways) {
        ASSERT_FALSE(fs::exists(prefix + way));
        catalogue(prefix + way, false);
        send(prefix + way, kOnDisk, 16);
    }
    // The first run compares everything and marks the rows sent.
    EXPECT_TRUE(detect().records().empty());

    for (const auto& [way, leave] : ways) leave(*cache_, prefix + way);
    ChangeDetection fast = detect();
    EXPECT_EQ(fast.selection(), ChangeDetection::Selection::FromBookkeeping);
    std::map<std::string, std::string> found;
    for (const auto& record : fast.records()) {
        found.emplace(record->filename, PreparedFile::backupTypeName(record->backupType));
    }
    for (const auto& [way, leave] : ways) {
        SCOPED_TRACE(way);
        EXPECT_EQ(found[prefix + way], PreparedFile::backupTypeName(Type::Deleted));
        EXPECT_EQ(fileId(prefix + way), -1);
    }
    EXPECT_EQ(found.size(), std::size(ways));
}

// A catalogue that no full scan filled (emptied, or made afresh after a clean-up tool removed
// cache.db) lacks files still on the disk. Compared whole, it still gives what changed, but
// what it lacks is no deletion; and no bookkeeping is kept, so the run after the scan compares
// whole again and records the real deletions then.
TEST_F(ChangeDetectionTest, ACatalogueThatNoFullScanFilledRecordsNoDeletions) {
    const std::string kept = onDisk("kept", "twelve bytes");
    const std::string changed = onDisk("changed", "twelve bytes");
    const std::string gone = data_ + "/gone";
    for (const std::string& path : {kept, changed, gone}) send(path, kOnDisk - 1, 16);
    send(kept, kOnDisk, 16);
    ASSERT_TRUE(cache_->clear());
    catalogue(changed, true);

    auto typesFound = [this] {
        ChangeDetection detection = detect();
        EXPECT_EQ(detection.selection(), ChangeDetection::Selection::WholeComparison);
        std::map<std::string, Type> types;
        for (const auto& record : detection.records()) types[record->filename] = record->backupType;
        return types;
    };
    EXPECT_EQ(typesFound(), (std::map<std::string, Type>{{changed, Type::Full}}));
    EXPECT_EQ(typesFound(), (std::map<std::string, Type>{{changed, Type::Full}}))
        << "nothing vouches for the catalogue yet";

    // The scan fills it: the file it lacks now is gone.
    catalogue(kept, false);
    cache_->markFilledByFullScan();
    EXPECT_EQ(typesFound(),
              (std::map<std::string, Type>{{changed, Type::Full}, {gone, Type::Deleted}}));
}

TEST_F(ChangeDetectionTest, ALinkIsJudgedByItsOwnAttributes) {
    std::string link = data_ + "/link";
    fs::create_directories(data_);
    fs::create_symlink("a target of 21 bytes.", link);
    setModificationTime(link, kOnDisk);
    catalogue(link, true);
    send(link, kOnDisk, 24);
    EXPECT_TRUE(detect().records().empty());
    EXPECT_FALSE(isDirty(link));
}

// A stored block signature is the baseline of a patch only when it was made
// for the version the manifest holds now; otherwise it is deleted. A file the
// manifest does not hold has no baseline: its signature is not even looked at
// (the next version sent replaces it, or fails to match it).
TEST_F(ChangeDetectionTest, ASignatureMustMatchTheCurrentVersion) {
    struct Case {
        const char* name;
        std::function<void(RDiffSignature&)> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"valid", [](RDiffSignature&) {}, nullptr},
        {"backup time", [](RDiffSignature& s) { s.setBackupTime(kBackupTime + 1); },
         "--> Signature backup time (1710000001) does not match patch backup time (1710000000)"},
        {"modification time", [](RDiffSignature& s) { s.setMTime(5); },
         "--> Signature modification time (5) does not match patch modification time"},
        {"file size", [](RDiffSignature& s) { s.setFileSize(8); },
         "--> Signature file size (8) does not match patch file size (5242888)"},
        {"patch size", [](RDiffSignature& s) { s.setPatchSize(1); },
         "--> Signature patch size (1) does not match patch size (5242988)"},
        {"hash", [](RDiffSignature& s) { s.setPatchHash(PatchInfo::Hash{1}.data()); },
         "--> Signature patch hash (0100000000000000000000000000000000000000) does not match "
         "patch hash (0707070000000000000000000000000000000000d)"},
        {"no version", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = onDisk(std::string("big ") + c.name, "changed", kOnDisk + 60);
        catalogue(path, true);
        RDiffSignature signature(path, 262144);
        if (c.spoil) {
            madeFor(signature, *send(path, kOnDisk, 5242888));
            c.spoil(signature);
        }
        ASSERT_TRUE(signature.save());

        StderrCapture log(root_ / "log");
        ChangeDetection detection = detect();
        std::string text = log.text();
        ASSERT_EQ(detection.records().size(), 1u);
        const PreparedFile& record = *detection.records()[0];
        if (!c.spoil) {
            EXPECT_EQ(record.backupType, Type::Full);
            EXPECT_EQ(record.oldRDiffSignature, nullptr);
            EXPECT_EQ(text.find("rdiff signature"), std::string::npos) << text;
            EXPECT_TRUE(RDiffSignature::signatureForFile(path));
        } else if (!c.reason) {
            EXPECT_EQ(record.backupType, Type::Patch);
            ASSERT_NE(record.oldRDiffSignature, nullptr);
            EXPECT_EQ(record.oldRDiffSignature->patchSize(), 5242988);
            EXPECT_TRUE(RDiffSignature::signatureForFile(path));
        } else {
            EXPECT_EQ(record.backupType, Type::Full);
            EXPECT_EQ(record.oldRDiffSignature, nullptr);
            EXPECT_NE(text.find("Removing invalid rdiff signature for file: " + path),
                      std::string::npos);
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            EXPECT_FALSE(RDiffSignature::signatureForFile(path));
        }
        cache_->deleteFiles({fileId(path)});
        manifest_->clear();
    }
}

// The map lists the active sets and each set's paths in path order, so that
// it stays the same bytes while nothing changes; newlines are escaped.
TEST_F(ChangeDetectionTest, TheCategoryMapListsActiveSetsAndTheirPathsInOrder) {
    sets_ = {std::make_shared<BackupSet>(1, "Documents", std::vector<std::string>{}, true),
             std::make_shared<BackupSet>(2, "Old", std::vector<std::string>{}, false),
             std::make_shared<BackupSet>(3, "Photos\nand films", std::vector<std::string>{}, true)};
    // Unchanged files, so only the map has work.
    auto file = [&](const std::string& name, const BackupSet* set) {
        std::string path = onDisk(name, "contents");
        catalogue(path, false, set);
        send(path, kOnDisk, 16);
        return path;
    };
    file("b/photo", sets_[2].get());
    file("a/both", sets_[2].get());
    catalogue(data_ + "/a/both", false, sets_[0].get());
    file("a/tree only", nullptr);
    file("a/line\nbreak", sets_[0].get());
    file("a/inactive", sets_[1].get());

    ChangeDetection first = detect();
    ASSERT_NE(first.categoryMapRecord(), nullptr);
    const PreparedFile& map = *first.categoryMapRecord();
    EXPECT_EQ(map.filename, folder_->path() + "/simple.map");
    EXPECT_EQ(map.stealthFilename, "simple.map");
    EXPECT_EQ(map.backupType, Type::Full);
    const std::string escaped(QVREscapedNewline);
    EXPECT_EQ(readFile(map.filename),
              "CATEGORIES\n1|Documents\n3|Photos" + escaped + "and films\n\nFILES\n" + data_ +
                  "/a/both|1,3\n" + data_ + "/a/inactive|2\n" + data_ + "/a/line" + escaped +
                  "break|1\n" + data_ + "/b/photo|3\n");
    const std::string text = readFile(map.filename);
    detect();
    EXPECT_EQ(readFile(map.filename), text);
}

// The map as every run built it before its members' lines were kept: the active sets, then one
// sorted pass over the scan cache's set_files.
std::string mapBuiltWhole(SQLiteDatabase& cache,
                          const std::vector<std::shared_ptr<BackupSet>>& sets) {
    std::string map = "CATEGORIES\n";
    for (const auto& set : sets) {
        if (set->isActive()) {
            map += std::to_string(set->ident()) + "|" + qvrEscapeFilename(set->name()) + "\n";
        }
    }
    map += "\nFILES\n";
    auto rows =
        cache.executeQuery("SELECT fullpath, set_id FROM set_files ORDER BY fullpath, set_id");
    std::string previous;
    bool any = false;
    while (rows.nextRow()) {
        const std::string path = rows.stringForIndex(0).value_or("");
        const std::string id = std::to_string(rows.longLongForIndex(1));
        if (any && path == previous) {
            map += "," + id;
            continue;
        }
        if (any) map += "\n";
        map += qvrEscapeFilename(path) + "|" + id;
        previous = path;
        any = true;
    }
    return any ? map + "\n" : map;
}

// A run writes the members' lines it kept while membership stays the same, and builds them again
// after any change to it: after each step the map has the bytes of a whole build, and it changed
// exactly when membership (or a set) did.
TEST_F(ChangeDetectionTest, TheMapKeepsItsBytesUntilSetMembershipChanges) {
    sets_ = {std::make_shared<BackupSet>(1, "Documents", std::vector<std::string>{}, true),
             std::make_shared<BackupSet>(2, "Pictures", std::vector<std::string>{}, true)};
    const BackupSet& documents = *sets_[0];
    const BackupSet& pictures = *sets_[1];
    auto member = [&](const std::string& name, const BackupSet* set) {
        std::string path = onDisk(name, "contents");
        EXPECT_TRUE(cache_->addFoundFileFromChurn(path, 8, set));
        return path;
    };
    const std::string letter = member("letter", &documents);
    const std::string both = member("both", &documents);
    member("both", &pictures);
    const std::string photo = member("photo", &pictures);
    member("tree only", nullptr);
    // Enough members for several kept chunks.
    auto many = [&] {
        const std::string folder = std::string(200, 'm') + "/";
        std::vector<std::string> paths;
        for (int i = 0; i < 6000; ++i) paths.push_back(onDisk(folder + std::to_string(i), "x"));
        SQLiteTransaction adding = cache_->transaction();
        for (const std::string& path : paths) cache_->addFoundFileFromChurn(path, 1, &pictures);
        adding.commit();
    };

    struct Step {
        const char* name;
        std::function<void()> change;
        bool changesTheMap;
    };
    const Step steps[] = {
        {"first run", [] {}, true},
        {"nothing changed", [] {}, false},
        {"a member made dirty and found again",
         [&] { EXPECT_TRUE(cache_->addFoundFileFromChurn(letter, 9, &documents)); }, false},
        {"a file outside the sets added", [&] { member("tree only too", nullptr); }, false},
        {"a file added to a set", [&] { member("new photo", &pictures); }, true},
        {"a member taken out of one set",
         [&] { EXPECT_TRUE(cache_->removeFoundFileFromChurn(both, &pictures)); }, true},
        {"a member gone from the disk",
         [&] {
             fs::remove(photo);
             markDirty(photo);
         },
         true},
        {"the dangling links tidied", [&] { EXPECT_TRUE(cache_->cleanup()); }, false},
        {"many members added", many, true},
        {"many members, unchanged", [] {}, false},
        {"a set renamed",
         [&] {
             sets_[0] = std::make_shared<BackupSet>(1, "Papers", std::vector<std::string>{}, true);
         },
         true},
        {"a set's links dropped", [&] { EXPECT_TRUE(cache_->removeFilesForBackupSet(pictures)); },
         true},
    };
    std::string previous;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        folder_ = RunTemporaryFolder::make();
        ChangeDetection detection = detect();
        ASSERT_NE(detection.categoryMapRecord(), nullptr);
        const std::string map = readFile(detection.categoryMapRecord()->filename);
        EXPECT_EQ(map, mapBuiltWhole(inspector_, sets_));
        EXPECT_EQ(map != previous, step.changesTheMap);
        previous = map;
    }
    EXPECT_GT(inspector_.executeScalar("SELECT count(*) FROM set_member_lines"), 0);
}

// The kept lines are what a run writes while membership stays the same: no sorted pass over
// every member.
TEST_F(ChangeDetectionTest, AnUnchangedMembershipIsNotReadAgain) {
    sets_ = {std::make_shared<BackupSet>(1, "Documents", std::vector<std::string>{}, true)};
    const std::string path = onDisk("letter", "contents");
    EXPECT_TRUE(cache_->addFoundFileFromChurn(path, 8, sets_[0].get()));
    detect();
    inspector_.executeUpdate("UPDATE set_member_lines SET bytes = CAST('kept\n' AS BLOB)");
    folder_ = RunTemporaryFolder::make();
    ChangeDetection detection = detect();
    EXPECT_EQ(readFile(detection.categoryMapRecord()->filename),
              "CATEGORIES\n1|Documents\n\nFILES\nkept\n");
}

TEST_F(ChangeDetectionTest, AMapThatCannotBeWrittenFailsTheRunAfterTheCatalogueIsUpdated) {
    std::string path = onDisk("same", "unchanged");
    catalogue(path, true);
    send(path, kOnDisk, 16);
    folder_->remove();
    StderrCapture log(root_ / "log");
    ChangeDetection detection = detect(ChangeDetection::kCategoryMapNotWritten);
    EXPECT_EQ(detection.categoryMapRecord(), nullptr);
    EXPECT_NE(log.text().find("Could not open " + folder_->path() + "/simple.map for writing; "
                              "exiting"),
              std::string::npos);
    EXPECT_FALSE(isDirty(path));
}

// A file is unchanged only while it is the file that was read for its version, whatever the
// manifest's whole seconds and padded size say; on the bookkeeping's path and the whole
// comparison alike.
class ChangeDetectionIdentityTest
    : public ChangeDetectionTest,
      public ::testing::WithParamInterface<ChangeDetection::Selection> {
  protected:
    // Each file read and its version sent, committed as the send worker commits a batch. A
    // batch sent before identities were kept carries none.
    void readAndCommit(const std::vector<std::string>& paths, bool identified,
                       uint32_t backupTime) {
        PreparedFileList batch;
        const uint8_t hash[PatchInfo::kHashLength] = {7};
        for (const std::string& path : paths) {
            struct stat info {};
            ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
            auto record = std::make_shared<PreparedFile>();
            record->filename = path;
            record->id = fileId(path);
            record->changeGeneration = cache_->changeGeneration(*record->id);
            record->patchInfo =
                PatchInfo::patchInfo(backupTime, PatchInfo::clampedTime(info.st_mtim.tv_sec), 0,
                                     Encrypter::paddedSizeForSize(info.st_size), -1, 100, 0, hash);
            if (identified) record->readIdentity = ReadIdentity::of(info);
            batch.push_back(record);
        }
        const std::string before = manifest_->hash();
        ASSERT_TRUE(manifest_->addFilesAdvancingRunningHash(batch));
        ASSERT_TRUE(cache_->markFilesSent(batch, before, manifest_->hash()));
    }
    // The paths the run found changed, and how each goes, after the watcher reported each path.
    std::map<std::string, Type> changedAfterReports(const std::vector<std::string>& paths) {
        std::vector<ScanCacheChange> reports;
        for (const std::string& path : paths)
            reports.push_back({path, ScanCacheUpdateTypeModified, true, nullptr, 12});
        EXPECT_TRUE(cache_->addChangeEvents(reports));
        ChangeDetection detection(*cache_, *manifest_, sets_, *folder_, GetParam());
        EXPECT_EQ(detection.run(), 0);
        EXPECT_EQ(detection.selection(), GetParam());
        std::map<std::string, Type> changed;
        for (const auto& record : detection.records())
            changed[record->filename] = record->backupType;
        return changed;
    }
};

TEST_P(ChangeDetectionIdentityTest, AFileIsUnchangedOnlyWhileItIsTheFileThatWasRead) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        bool changed;
        // Sent with no identity kept (before identities were kept, or kept in a cache.db
        // lost since), with this backup time.
        std::optional<uint32_t> noIdentity = std::nullopt;
        // After the change, a version of this backup time that the manifest took and whose
        // commit to the scan cache was cut off: the identity kept is another version's.
        std::optional<uint32_t> cutOff = std::nullopt;
    };
    const auto rewrite = [](std::string contents, long nanoseconds) {
        return [contents, nanoseconds](const std::string& path) {
            writeFile(path, contents);
            setModificationTime(path, kOnDisk, nanoseconds);
        };
    };
    const auto nothing = [](const std::string&) {};
    const Case cases[] = {
        {"same second and same size", rewrite("twelve BYTES", 700000000), true},
        {"same second, other size, same padding", rewrite("thirteen byte", 700000000), true},
        {"new content with the older modification time put back", rewrite("twelve BYTES", 0), true},
        {"only the nanoseconds differ",
         [](const std::string& path) { setModificationTime(path, kOnDisk, 1); }, true},
        {"identity equal", nothing, false},
        {"status change only",
         [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }, true},
        // Without an identity (an install from before identities, or cache.db lost) the times
        // vouch for nothing: the file is read again, whatever second it was modified in.
        {"no identity, modified in the second of the backup", nothing, true, kOnDisk},
        {"no identity, modified before the backup", nothing, true, kOnDisk + 1},
        {"no identity, new content with the older modification time put back",
         rewrite("twelve BYTES", 0), true, kOnDisk + 1},
        {"changed, sent, its commit cut off after the manifest took it", rewrite("twelve BYTES", 0),
         true, std::nullopt, kOnDisk + 2},
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        paths.push_back(onDisk(c.name, "twelve bytes"));
        catalogue(paths.back(), true);
    }
    // The first run finds every file new and makes the bookkeeping.
    EXPECT_EQ(detect().records().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        readAndCommit({paths[i]}, !c.noIdentity, c.noIdentity.value_or(kOnDisk + 1));
        c.change(paths[i]);
        if (c.cutOff) send(paths[i], kOnDisk, 16, false, *c.cutOff, false);
    }

    const std::map<std::string, Type> changed = changedAfterReports(paths);
    std::vector<std::string> sentAgain;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(changed.count(paths[i]), cases[i].changed ? 1u : 0u);
        EXPECT_EQ(isDirty(paths[i]), cases[i].changed);
        if (cases[i].changed) sentAgain.push_back(paths[i]);
    }
    // Each read and sent once, after every version so far: the identities kept now vouch.
    readAndCommit(sentAgain, true, kOnDisk + 3);
    EXPECT_TRUE(changedAfterReports(paths).empty());
}

// A status change alone sends a large file again as a patch against the version it still is.
TEST_P(ChangeDetectionIdentityTest, AStatusChangeAloneSendsALargeFileAsAPatch) {
    const std::string path = onDisk("large", "twelve bytes");
    catalogue(path, true);
    detect();
    readAndCommit({path}, true, kOnDisk + 1);
    RDiffSignature signature(path, 262144);
    madeFor(signature, *manifest_->patchInfo(path, 0));
    ASSERT_TRUE(signature.save());
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(changedAfterReports({path}), (std::map<std::string, Type>{{path, Type::Patch}}));
}

INSTANTIATE_TEST_SUITE_P(BothWays, ChangeDetectionIdentityTest,
                         ::testing::Values(ChangeDetection::Selection::FromBookkeeping,
                                           ChangeDetection::Selection::WholeComparison),
                         [](const auto& info) {
                             return info.param == ChangeDetection::Selection::FromBookkeeping
                                        ? "FromBookkeeping"
                                        : "WholeComparison";
                         });

TEST(ChangeDetectionOrderTest, DeletionsByNameThenFromSmallestToLargestThenTheMap) {
    auto record = [](const char* name, std::optional<uint64_t> size, Type type) {
        auto file = std::make_shared<PreparedFile>();
        file->filename = name;
        file->fileSize = size;
        file->backupType = type;
        return file;
    };
    auto map = record("/tmp/simple.map", std::nullopt, Type::Full);
    map->stealthFilename = "simple.map";
    PreparedFileList records = {record("/300", 300, Type::Full),
                                map,
                                record("/b", std::nullopt, Type::Deleted),
                                record("/16", 16, Type::Patch),
                                record("/a", std::nullopt, Type::Deleted),
                                record("/56", 56, Type::Full)};
    ChangeDetection::sortRecords(records);
    std::vector<std::string> names;
    for (const auto& file : records) names.push_back(file->filename);
    EXPECT_EQ(names,
              (std::vector<std::string>{"/a", "/b", "/16", "/56", "/300", "/tmp/simple.map"}));
    EXPECT_EQ(ChangeDetection::compareFilesize(*records[2], *records[2]), 0);
    EXPECT_EQ(ChangeDetection::compareFilesize(*map, *records[0]), 1);
}

}  // namespace
}  // namespace tavi
