// Random histories of a small tree (files made, changed, deleted, renamed, taken out of the
// selection, missed by the watcher; full scans; runs whose sending is cut off anywhere, during
// which a sent file may go and another come, or change after it was read, in a later second or
// in the second of its read with its size kept; manifests downloaded again), with change detection
// after every step done twice on the same state: from the scan cache's bookkeeping, and by
// comparing the whole catalogue with the whole manifest on a copy of both databases. The records
// and the catalogue they leave behind must be the same, and neither may miss a change the
// catalogue was told of.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <random>

#include "backup/ChangeDetection.h"
#include "backup/RunTemporaryFolder.h"
#include "foundation/FileManagerAdditions.h"
#include "foundation/SQLiteDatabase.h"
#include "model/PatchInfo.h"
#include "model/ReadIdentity.h"
#include "model/SQLiteManifest.h"
#include "model/ScanCache.h"
#include "support/TestFiles.h"
#include "transfer/Encrypter.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
using Selection = ChangeDetection::Selection;

constexpr time_t kFirstTime = 1700000000;
const char* const kNames[] = {"a/one", "a/two", "a/b/three", "a/b/four", "c/five", "six"};

// A consistent copy of a database file, rows ids and all, through SQLite's backup.
void copyDatabase(const std::string& from, const std::string& to) {
    SQLiteDatabase source;
    source.open(from);
    SQLiteDatabase copy;
    copy.open(to);
    sqlite3_backup* backup = sqlite3_backup_init(copy.db(), "main", source.db(), "main");
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
}

std::vector<std::string> rowsOf(const std::string& file, const std::string& sql) {
    SQLiteDatabase db;
    db.open(file);
    std::vector<std::string> rows;
    auto result = db.executeQuery(sql);
    while (result.nextRow()) {
        std::string row;
        for (int column = 0; column < result.columnCount(); ++column) {
            row += result.stringForIndex(column).value_or("NULL") + "|";
        }
        rows.push_back(row);
    }
    return rows;
}

// What a run's bookkeeping leaves in the catalogue.
std::vector<std::string> catalogueOf(const std::string& cache) {
    std::vector<std::string> rows = rowsOf(
        cache,
        "SELECT f.rowid, p.path, f.filename, f.dirty IS NOT NULL, f.sent FROM files f JOIN paths "
        "p ON p.rowid = f.path_id ORDER BY f.rowid");
    for (std::string& removed : rowsOf(cache, "SELECT path FROM removed ORDER BY path")) {
        rows.push_back("removed " + removed);
    }
    return rows;
}

std::vector<std::string> described(PreparedFileList records) {
    ChangeDetection::sortRecords(records);
    std::vector<std::string> lines;
    for (const auto& record : records) {
        lines.push_back(std::string(PreparedFile::backupTypeName(record->backupType)) + " " +
                        record->filename + " id " + std::to_string(record->id.value_or(-1)) +
                        " size " + std::to_string(record->fileSize.value_or(0)) + " last " +
                        std::to_string(record->lastBackupTime.value_or(0)));
    }
    return lines;
}

class ChangeDetectionHistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "tmp");
        setTemporaryDirectory(root_ / "tmp");
        cache_ = ScanCache::openAtPath(cachePath_);
        manifest_ = SQLiteManifest::open(manifestPath_);
        ASSERT_TRUE(cache_ && manifest_);
        // The history stands in for what a full scan would have catalogued.
        cache_->markFilledByFullScan();
    }
    void TearDown() override { setTemporaryDirectory(std::nullopt); }

    std::string pathOf(size_t name) const { return data_ + "/" + kNames[name]; }
    size_t anyName() {
        return std::uniform_int_distribution<size_t>(0, std::size(kNames) - 1)(random_);
    }
    bool chance(int percent) {
        return std::uniform_int_distribution<int>(1, 100)(random_) <= percent;
    }

    void event(const std::string& path, const char* type, int64_t size = -1) {
        ASSERT_TRUE(cache_->addChangeEvents({{path, type, true, nullptr, size}}));
        told_[path] = true;
        selected_[path] = true;
    }

    // Made or changed: new contents of a new length now and then, a later time always; the
    // watcher misses a few, unless the change must be `reported`.
    void write() { write(pathOf(anyName())); }
    void write(const std::string& path, bool reported = false) {
        const std::string contents(std::uniform_int_distribution<size_t>(1, 40)(random_), 'x');
        fs::create_directories(fs::path(path).parent_path());
        writeFile(path, contents);
        struct timespec times[2] = {{0, UTIME_OMIT}, {++clock_, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        const bool seen = reported || !chance(10);
        note("write " + path + (seen ? "" : " (unseen)"));
        told_[path] = false;
        if (seen) event(path, ScanCacheUpdateTypeModified, int64_t(contents.size()));
    }
    // Other bytes of the same length and the very modification time it had: only the file's
    // identity (its status-change time) tells it from what was read.
    void rewriteInTheSameSecond(const std::string& path) {
        struct stat info {};
        ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
        std::string contents = readFile(path);
        for (char& c : contents) c = c == 'x' ? 'y' : 'x';
        writeFile(path, contents);
        struct timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        note("rewrite in the same second " + path);
        event(path, ScanCacheUpdateTypeModified, int64_t(contents.size()));
    }
    void remove() { remove(pathOf(anyName())); }
    void remove(const std::string& path) {
        fs::remove(path);
        told_[path] = false;
        const bool seen = !chance(10);
        note("remove " + path + (seen ? "" : " (unseen)"));
        if (seen) event(path, ScanCacheUpdateTypeDeleted);
    }
    void rename() {
        const std::string from = pathOf(anyName());
        const std::string to = pathOf(anyName());
        if (from == to || !fs::exists(from)) return;
        fs::create_directories(fs::path(to).parent_path());
        fs::rename(from, to);
        note("rename " + from + " to " + to);
        event(from, ScanCacheUpdateTypeDeleted);
        event(to, ScanCacheUpdateTypeModified, int64_t(fs::file_size(to)));
    }
    void unselect() {
        const std::string path = pathOf(anyName());
        note("unselect " + path);
        ASSERT_TRUE(cache_->removeFoundFileFromChurn(path, nullptr));
        // Whatever the disk holds, the catalogue holds no row for it now.
        told_[path] = true;
        selected_[path] = false;
    }
    void fullScan() {
        note("full scan");
        ASSERT_TRUE(cache_->clear());
        for (size_t name = 0; name < std::size(kNames); ++name) {
            if (fs::exists(pathOf(name))) {
                ASSERT_TRUE(cache_->addFoundFileFromChurn(
                    pathOf(name), int64_t(fs::file_size(pathOf(name))), nullptr));
            }
            told_[pathOf(name)] = true;
            selected_[pathOf(name)] = true;
        }
        cache_->markFilledByFullScan();
    }

    // The server's manifest again: the same, or one that lost a file or holds a deletion made
    // elsewhere, under a new hash.
    void downloadManifest() {
        const bool same = chance(40);
        std::string text = "USER\n_hash|" +
                           (same ? manifest_->hash() : "downloaded-" + std::to_string(++clock_)) +
                           "\n\nFILES\n";
        const std::string lost = same || chance(50) ? "" : pathOf(anyName());
        const std::string deletedElsewhere = same ? "" : pathOf(anyName());
        std::string listing;
        std::string name;
        auto flush = [&] {
            if (name == deletedElsewhere) {
                listing +=
                    std::to_string(++clock_) + ":0:-1:-1:-1:" + std::string(40, '7') + ":0:0\n";
            }
            if (!name.empty() && name != lost) text += listing + "end\n\n";
        };
        for (const std::string& row : rowsOf(
                 manifestPath_,
                 "SELECT f.filename, p.backuptime, p.mtime, p.filesize, p.patchsize FROM files f "
                 "JOIN (SELECT * FROM patches UNION ALL SELECT * FROM deleted_patches) p ON "
                 "p.file_id = f.rowid ORDER BY f.filename, p.backuptime")) {
            // name|backup time|modification time|size|patch size|
            std::vector<std::string> fields;
            for (size_t start = 0, bar; (bar = row.find('|', start)) != std::string::npos;
                 start = bar + 1) {
                fields.push_back(row.substr(start, bar - start));
            }
            if (fields[0] != name) {
                flush();
                name = fields[0];
                listing = name + "\n";
            }
            listing += fields[1] + ":" + fields[2] + ":-1:" + fields[3] +
                       ":-1:" + std::string(40, '7') + ":" + fields[4] + ":0\n";
        }
        flush();
        note("download " + text);
        ASSERT_TRUE(manifest_->import(text));
    }

    // Change detection both ways on the same state; the bookkeeping's run goes on.
    void detect() {
        const std::string copies = root_ / ("copy-" + std::to_string(++detections_));
        fs::create_directories(copies);
        copyDatabase(cachePath_, copies + "/cache.db");
        copyDatabase(manifestPath_, copies + "/manifest.db");
        PreparedFileList expected;
        {
            auto cache = ScanCache::openAtPath(copies + "/cache.db");
            auto manifest = SQLiteManifest::open(copies + "/manifest.db");
            auto folder = RunTemporaryFolder::make();
            ChangeDetection whole(*cache, *manifest, {}, *folder, Selection::WholeComparison);
            ASSERT_EQ(whole.run(), 0);
            expected = whole.records();
        }
        auto folder = RunTemporaryFolder::make();
        ChangeDetection detection(*cache_, *manifest_, {}, *folder);
        ASSERT_EQ(detection.run(), 0);
        ++selections_[detection.selection()];
        note(std::string("detect ") +
             (detection.selection() == Selection::FromBookkeeping ? "from bookkeeping" : "whole"));
        for (const std::string& line : described(detection.records())) note("  " + line);
        EXPECT_EQ(described(detection.records()), described(expected)) << history_;
        EXPECT_EQ(catalogueOf(cachePath_), catalogueOf(copies + "/cache.db")) << history_;
        expectNoToldChangeMissed(detection.records());
        pending_ = detection.records();
        rowsAtDetection_ = rowsOf(cachePath_, "SELECT rowid, path_id, filename FROM files");
        fs::remove_all(copies);
    }

    // Every path whose last change the catalogue was told of, and whose state on disk (or
    // absence from the selection) the manifest's current version does not show, has its record.
    void expectNoToldChangeMissed(const PreparedFileList& records) {
        std::map<std::string, PreparedFile::BackupType> found;
        for (const auto& record : records) found.emplace(record->filename, record->backupType);
        for (size_t name = 0; name < std::size(kNames); ++name) {
            const std::string path = pathOf(name);
            if (!told_[path]) continue;
            const std::shared_ptr<PatchInfo> version = manifest_->patchInfo(path, 0);
            struct stat info {};
            const bool catalogued = selected_[path] && lstat(path.c_str(), &info) == 0;
            const auto record = found.find(path);
            if (!catalogued) {
                if (version) {
                    EXPECT_TRUE(record != found.end() &&
                                record->second == PreparedFile::BackupType::Deleted)
                        << path << " is gone\n"
                        << history_;
                }
            } else if (!version ||
                       version->mTime() != PatchInfo::clampedTime(info.st_mtim.tv_sec) ||
                       version->fileSize() != Encrypter::paddedSizeForSize(info.st_size) ||
                       readFile(path) != sentContents_[path]) {
                EXPECT_TRUE(record != found.end() &&
                            record->second != PreparedFile::BackupType::Deleted)
                    << path << " changed\n"
                    << history_;
            }
        }
    }

    // While a batch is on its way the file of its newest row goes and another file comes, which
    // may be given that row's id.
    void churnDuringSend(const PreparedFileList& batch) {
        const PreparedFilePtr* newest = nullptr;
        for (const auto& record : batch) {
            if (record->id && (!newest || *record->id > *(*newest)->id)) newest = &record;
        }
        if (!newest) return;
        note("during the send:");
        remove((*newest)->filename);
        write();
        ++churnedSends_;
        // A row made meanwhile with the id of a row the batch holds.
        for (const std::string& row :
             rowsOf(cachePath_, "SELECT rowid, path_id, filename FROM files")) {
            const bool madeMeanwhile = std::find(rowsAtDetection_.begin(), rowsAtDetection_.end(),
                                                 row) == rowsAtDetection_.end();
            if (madeMeanwhile && row.starts_with(std::to_string(*(*newest)->id) + "|")) {
                ++idsTakenDuringSend_;
            }
        }
    }

    // A file of the batch rewritten, and the change reported, after it was read and before the
    // batch's commit; false when no file of the batch is there to change.
    bool changeOnItsWay(const PreparedFileList& batch, bool inTheSameSecond) {
        for (const auto& record : batch) {
            if (!record->id || !fs::exists(record->filename)) continue;
            note("while on its way:");
            if (inTheSameSecond) {
                rewriteInTheSameSecond(record->filename);
                ++sameSecondRewrites_;
            } else {
                write(record->filename, true);
            }
            return true;
        }
        return false;
    }

    // The pending records, all or some, recorded as a send worker records them (each file as it
    // is when read, identity and all), or cut off before the manifest or between the manifest
    // and the scan cache. Now and then, or when `changing`, a file of a batch that is committed
    // changes on its way (in the second of its read now and then, or when `inTheSameSecond`),
    // and change detection follows at once, before any later step could hide a miss.
    void send(bool changing = false, bool inTheSameSecond = false) {
        enum Cut { None, BeforeManifest, BeforeScanCache };
        const Cut cut =
            changing || chance(70) ? None : chance(50) ? BeforeManifest : BeforeScanCache;
        PreparedFileList batch;
        const uint8_t hash[PatchInfo::kHashLength] = {7};
        const uint32_t backupTime = uint32_t(++clock_);
        std::map<std::string, std::string> read;
        for (const auto& record : pending_) {
            if (!changing && chance(15)) continue;
            if (record->backupType == PreparedFile::BackupType::Deleted) {
                record->patchInfo = PatchInfo::patchInfo(backupTime, 0, 0, -1, -1, 0, 0, hash);
            } else {
                struct stat info {};
                if (lstat(record->filename.c_str(), &info) == 0) {
                    record->readIdentity = ReadIdentity::of(info);
                    read[record->filename] = readFile(record->filename);
                }
                record->patchInfo = PatchInfo::patchInfo(
                    backupTime, PatchInfo::clampedTime(info.st_mtim.tv_sec), 0,
                    Encrypter::paddedSizeForSize(info.st_size), -1, 10, 0, hash);
            }
            batch.push_back(record);
        }
        pending_.clear();
        note("send " + std::to_string(batch.size()) + " cut " + std::to_string(cut));
        for (const std::string& line : described(batch)) note("  " + line);
        if (!changing && chance(30)) churnDuringSend(batch);
        const bool changed = cut == None && (changing || chance(25)) &&
                             changeOnItsWay(batch, inTheSameSecond || chance(50));
        if (batch.empty() || cut == BeforeManifest) return;
        const std::string hashBefore = manifest_->hash();
        ASSERT_TRUE(manifest_->addFilesAdvancingRunningHash(batch));
        for (const auto& record : batch) {
            if (record->backupType == PreparedFile::BackupType::Deleted) {
                sentContents_.erase(record->filename);
            } else {
                sentContents_[record->filename] = read[record->filename];
            }
        }
        if (cut == BeforeScanCache) return;
        ASSERT_TRUE(cache_->markFilesSent(batch, hashBefore, manifest_->hash()));
        if (!changed) return;
        detect();
        ++changesOnTheWayChecked_;
    }

    // In every history, on purpose: a file changed and found, then rewritten in the second of
    // its read, its size kept, while its record is on its way.
    void changeWhileOnItsWay() {
        write(pathOf(anyName()), true);
        detect();
        send(true, true);
    }

    void note(const std::string& line) { history_ += line + "\n"; }

    void step() {
        const int pick = std::uniform_int_distribution<int>(0, 99)(random_);
        if (pick < 25) return write();
        if (pick < 38) return remove();
        if (pick < 50) return rename();
        if (pick < 56) return unselect();
        if (pick < 58) return fullScan();
        if (pick < 62) return downloadManifest();
        if (pick < 82) return detect();
        send();
    }

    ScopedTaviRoot root_;
    std::string data_ = root_ / "data";
    std::string cachePath_ = root_ / "cache.db";
    std::string manifestPath_ = root_ / "manifest.db";
    std::unique_ptr<ScanCache> cache_;
    std::unique_ptr<SQLiteManifest> manifest_;
    std::mt19937 random_;
    time_t clock_ = kFirstTime;
    int detections_ = 0;
    PreparedFileList pending_;
    // The catalogue's rows (id, folder id, name) when pending_ was found.
    std::vector<std::string> rowsAtDetection_;
    // Whether the catalogue was told of the path's last change (or absence from the
    // selection), and whether the selection holds it.
    std::map<std::string, bool> told_;
    std::map<std::string, bool> selected_;
    int churnedSends_ = 0;
    int idsTakenDuringSend_ = 0;
    int changesOnTheWayChecked_ = 0;
    int sameSecondRewrites_ = 0;
    // What the manifest's current version of each path holds, as it was read.
    std::map<std::string, std::string> sentContents_;
    // The steps so far, for a failure's message.
    std::string history_;
    std::map<Selection, int> selections_;
};

TEST_F(ChangeDetectionHistoryTest, TheBookkeepingFindsWhatTheWholeComparisonFinds) {
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        random_.seed(seed);
        note("seed " + std::to_string(seed));
        for (int n = 0; n < 120 && !HasFailure(); ++n) {
            SCOPED_TRACE("step " + std::to_string(n));
            step();
        }
        const int checked = changesOnTheWayChecked_;
        const int sameSecond = sameSecondRewrites_;
        changeWhileOnItsWay();
        EXPECT_EQ(changesOnTheWayChecked_, checked + 1) << history_;
        EXPECT_EQ(sameSecondRewrites_, sameSecond + 1) << history_;
    }
    // Both ways were taken, the bookkeeping's most of the time.
    EXPECT_GT(selections_[Selection::FromBookkeeping], selections_[Selection::WholeComparison]);
    EXPECT_GT(selections_[Selection::WholeComparison], 0);
    // Files went and came while batches were on their way, and no row made then took an id the
    // batch held.
    EXPECT_GT(churnedSends_, 10);
    EXPECT_EQ(idsTakenDuringSend_, 0);
    // Changes on their way were checked in every history, and more among the random steps, in
    // the second of the read among them.
    EXPECT_GT(changesOnTheWayChecked_, 8);
    EXPECT_GT(sameSecondRewrites_, 8);
}

}  // namespace
}  // namespace tavi
