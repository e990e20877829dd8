#include <gtest/gtest.h>

#include "model/BackupNotifications.h"
#include "model/HistoryEntry.h"
#include "model/HistoryStore.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

const std::string kHash = "00112233445566778899aabbccddeeff01234567";

PreparedFilePtr record(const std::string& name, int64_t patchSize) {
    auto r = std::make_shared<PreparedFile>();
    r->filename = name;
    r->patchInfo = PatchInfo::patchInfoWithHashString(0, 77, 0, patchSize, -1, patchSize, 0, kHash);
    return r;
}

class HistoryTest : public testing::Test {
  protected:
    void SetUp() override {
        store_ = HistoryStore::open(folder_ / "history.db");
        ASSERT_NE(store_, nullptr);
    }

    // A run as its threads report it: sent, already held, failed to prepare
    // (announced, then listed among the failures) and failed to send.
    void simulateRun() {
        HistoryEntry entry;
        entry.startObservingCurrentBackup();
        postBuildBackupSetFinished({100, 5000, 4000, 4, 5333});
        PreparedFilePtr sent = record("/home/ann/sent.txt", 1000);
        PreparedFilePtr held = record("/home/ann/held.txt", 300);
        PreparedFilePtr unreadable = record("/home/ann/unreadable.txt", 0);
        unreadable->patchInfo = nullptr;
        PreparedFilePtr rejected = record("/home/ann/rejected.txt", 50);
        for (const PreparedFilePtr& r : {sent, held, unreadable, rejected}) {
            postRecordNotification(QVRBackupPrepareFileStartedNotification, r);
        }
        sent->prepareDuration = 0.5;
        sent->sendDuration = 2.0;
        held->prepareDuration = 0.25;
        held->korvelAlreadyHas = true;
        unreadable->failed = true;
        rejected->prepareDuration = 0.1;
        rejected->sendDuration = 0.2;
        rejected->sendFileFailed = true;
        postPrepareSendThreadsFinished({unreadable, rejected});
        entry.stopObservingCurrentBackupWithError(nullptr, store_.get());
        // Observation ended with the run.
        postBuildBackupSetFinished({1, 1, 1, 1, 1});
        EXPECT_EQ(entry.files(), 100u);
    }

    void setEndDate(int64_t id, int64_t endDate) {
        store_->db().executeUpdate("UPDATE backups SET end_date = ? WHERE id = ?", {endDate, id});
    }

    TemporaryFolder folder_;  // outlives the store that has its database open
    std::unique_ptr<HistoryStore> store_;
};

TEST_F(HistoryTest, ARunsNotificationsBecomeItsRows) {
    simulateRun();
    ASSERT_EQ(store_->count(), 1);
    std::shared_ptr<HistoryEntry> entry = store_->lastEntry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->result(), 0u);
    EXPECT_EQ(entry->files(), 100u);
    EXPECT_EQ(entry->size(), 5000u);
    EXPECT_EQ(entry->failures(), 2u);
    EXPECT_EQ(entry->statusString(), "Success");
    EXPECT_EQ(entry->statusImage(), "success.tiff");
    EXPECT_EQ(entry->filesTransferred(), 3u);  // the rejected file was sent, and listed twice
    EXPECT_EQ(entry->bytesTransferred(), 1000u + 50u + 50u);

    struct Expected {
        std::string filename;
        uint32_t flags;
        std::optional<std::string> other;
    };
    const Expected expected[] = {
        {"sent.txt", 0x1000003, std::nullopt},
        {"held.txt", 0x1000021, "Already on server"},
        {"unreadable.txt", 0x1001000, "Failed to prepare"},
        {"rejected.txt", 0x1000803, "Failed to send"},
        {"unreadable.txt", 0x1001000, "Failed to prepare"},
        {"rejected.txt", 0x1000803, "Failed to send"},
    };
    const std::vector<BackedUpFile>& files = entry->backedUpFiles();
    ASSERT_EQ(files.size(), std::size(expected));
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].filename, expected[i].filename) << i;
        EXPECT_EQ(files[i].location, "/home/ann/" + expected[i].filename) << i;
        EXPECT_EQ(files[i].flags, expected[i].flags) << i;
        EXPECT_EQ(files[i].other, expected[i].other) << i;
    }
    EXPECT_EQ(files[0].patchSize, 1000);
    EXPECT_EQ(files[0].mtime, 77u);
    EXPECT_EQ(files[0].prepareTime, 0.5);
    EXPECT_EQ(files[0].sendRate, 1000 * 8 / 2.0);
    // A record without a version stores zeros; one never prepared has no times.
    EXPECT_EQ(files[2].patchSize, 0);
    EXPECT_EQ(files[2].mtime, 0u);
    EXPECT_EQ(files[2].prepareTime, std::nullopt);
    EXPECT_EQ(files[2].sendRate, std::nullopt);
}

// The rows history.db holds for a run, in their order.
std::vector<HistoryFileRow> storedRows(HistoryStore& store, int64_t backupId) {
    SQLiteResultSet rows = store.db().executeQuery(
        "SELECT filename, flags, patch_size, file_size, prepare_time, send_time, mtime "
        "FROM backup_files JOIN files ON files.id = backup_files.file_id "
        "WHERE backup_id = ? ORDER BY backup_files.id",
        {backupId});
    std::vector<HistoryFileRow> found;
    while (rows.nextRow()) {
        found.push_back({rows.stringForIndex(0).value_or(""),
                         static_cast<uint32_t>(rows.longLongForIndex(1)), rows.longLongForIndex(2),
                         rows.longLongForIndex(3), rows.doubleForIndex(4), rows.doubleForIndex(5),
                         rows.longLongForIndex(6)});
    }
    return found;
}

// A first backup of many files: the threads let go of each record once it
// is sent, and the entry must let go of it too, yet store every record's
// final state, in the order reported. Some records stay with the threads
// and change long after they were reported.
TEST_F(HistoryTest, RecordsTheThreadsLetGoAreStagedAndNotKept) {
    HistoryEntry entry;
    entry.startObservingCurrentBackup();
    const size_t count = 4 * HistoryFileRows::kFirstSweep;
    // Only the threads hold these: a reference of the test's own would hide a row staged while
    // a thread can still change its record.
    PreparedFileList keptByThreads;
    std::vector<size_t> keptRows;  // the row of each, in the same order
    std::vector<std::weak_ptr<PreparedFile>> released;
    std::vector<HistoryFileRow> expected;
    for (size_t i = 0; i < count; ++i) {
        PreparedFilePtr r = record("/home/ann/f" + std::to_string(i), int64_t(i));
        postRecordNotification(QVRBackupPrepareFileStartedNotification, r);
        // Modified during prepare: announced again, a second row.
        if (i == 3) postRecordNotification(QVRBackupPrepareFileStartedNotification, r);
        r->prepareDuration = 0.5 + double(i);
        if (i % 3 == 0) r->sendDuration = 0.25;
        if (i % 3 == 1) r->korvelAlreadyHas = true;
        if (i % 50 == 9) {
            keptByThreads.push_back(r);
            keptRows.push_back(expected.size());
            expected.emplace_back();
            continue;
        }
        expected.push_back(HistoryFileRows::rowOf(*r));
        if (i == 3) expected.push_back(expected.back());
        released.push_back(r);
    }
    // Long gone from the entry too: at most the last look's worth is still held.
    for (size_t i = 0; i < HistoryFileRows::kFirstSweep; ++i) {
        EXPECT_TRUE(released[i].expired()) << i;
    }
    // What the threads held changes to the end of the run.
    for (const PreparedFilePtr& r : keptByThreads) {
        r->sendDuration = 4.0;
        r->sendFileFailed = true;
    }
    for (size_t k = 0; k < keptByThreads.size(); ++k)
        expected[keptRows[k]] = HistoryFileRows::rowOf(*keptByThreads[k]);
    postPrepareSendThreadsFinished(keptByThreads);
    for (const PreparedFilePtr& r : keptByThreads) expected.push_back(HistoryFileRows::rowOf(*r));
    keptByThreads.clear();
    entry.stopObservingCurrentBackupWithError(nullptr, store_.get());

    std::vector<HistoryFileRow> stored = storedRows(*store_, store_->lastEntry()->backupId());
    ASSERT_EQ(stored.size(), expected.size());
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], expected[i]) << i;
    EXPECT_EQ(stored[4], stored[3]);
    EXPECT_EQ(stored[10].flags, 0x1000803u);  // f9, after f3's two rows
    EXPECT_EQ(stored[10].sendTime, 4.0);
}

// A run's rows written out: a patch much smaller than its file, a whole file (padded), a
// deletion and a record that never got a version each keep their own sizes and times.
TEST_F(HistoryTest, EachRowKeepsItsVersionsPatchAndFileSize) {
    auto withVersion = [](const std::string& name, uint32_t mtime, int64_t fileSize,
                          int64_t patchSize) {
        PreparedFilePtr r = record(name, 0);
        r->patchInfo =
            PatchInfo::patchInfoWithHashString(0, mtime, 0, fileSize, -1, patchSize, 0, kHash);
        return r;
    };
    HistoryEntry entry;
    entry.startObservingCurrentBackup();
    PreparedFilePtr patched = withVersion("/home/ann/mail.db", 1700000000, 900000, 4096);
    PreparedFilePtr whole = withVersion("/home/ann/new.txt", 12, 5000, 5008);
    PreparedFilePtr deleted = withVersion("/home/ann/gone.txt", 0, -1, 0);
    PreparedFilePtr unread = record("/home/ann/unread", 0);
    unread->patchInfo = nullptr;
    for (const PreparedFilePtr& r : {patched, whole, deleted, unread}) {
        postRecordNotification(QVRBackupPrepareFileStartedNotification, r);
    }
    patched->prepareDuration = 1.5;
    patched->sendDuration = 0.75;
    whole->prepareDuration = 0.25;
    whole->korvelAlreadyHas = true;
    deleted->sendDuration = 0.125;
    unread->failed = true;
    entry.stopObservingCurrentBackupWithError(nullptr, store_.get());

    const std::vector<HistoryFileRow> expected = {
        {"/home/ann/mail.db", 0x1000003, 4096, 900000, 1.5, 0.75, 1700000000},
        {"/home/ann/new.txt", 0x1000021, 5008, 5000, 0.25, 0, 12},
        {"/home/ann/gone.txt", 0x1000002, 0, -1, 0, 0.125, 0},
        {"/home/ann/unread", 0x1001000, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(storedRows(*store_, store_->lastEntry()->backupId()), expected);
}

TEST_F(HistoryTest, FailedRunsAndTheLastSuccess) {
    simulateRun();
    HistoryEntry failed;
    failed.startObservingCurrentBackup();
    QVRError cancelled = QVRError::errorForCode(-9);
    failed.stopObservingCurrentBackupWithError(&cancelled, store_.get());
    simulateRun();
    // The cancelled run (id 2) ended last, after both successful ones.
    setEndDate(1, 5000000000LL);  // dates beyond 2038 keep their order
    setEndDate(2, 5000000100LL);
    setEndDate(3, 1000);  // before its start

    std::shared_ptr<HistoryEntry> last = store_->lastEntry();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->backupId(), 2);
    EXPECT_EQ(last->result(), 0xFFFFFFF7u);
    EXPECT_TRUE(last->backedUpFiles().empty());
    EXPECT_EQ(last->filesTransferred(), 0u);
    EXPECT_EQ(last->statusString(), "Cancelled by user");
    EXPECT_EQ(last->statusImage(), "alert.tiff");

    std::shared_ptr<HistoryEntry> success = store_->lastSuccessEntry();
    ASSERT_NE(success, nullptr);
    EXPECT_EQ(success->backupId(), 1);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(success->endDate()), 5000000000LL);

    std::vector<int64_t> order;
    for (const auto& entry : store_->allEntries()) order.push_back(entry->backupId());
    EXPECT_EQ(order, (std::vector<int64_t>{2, 1, 3}));
    // A path that several runs handled has one row.
    EXPECT_EQ(store_->db().executeScalar("SELECT COUNT(*) FROM files"), 4);
    // The counters are read once and then kept.
    EXPECT_EQ(success->filesTransferred(), 3u);
    store_->db().executeUpdate("DELETE FROM backup_files");
    EXPECT_EQ(success->filesTransferred(), 3u);
    // An end before the start is no negative duration.
    EXPECT_EQ(store_->allEntries().back()->duration(), 0.0);

    // Dates are whole seconds: of runs that ended in the same one, the later run is the last.
    for (int64_t id : {1, 2, 3}) setEndDate(id, 6000000000LL);
    EXPECT_EQ(store_->lastEntry()->backupId(), 3);
    EXPECT_EQ(store_->lastSuccessEntry()->backupId(), 3);
    order.clear();
    for (const auto& entry : store_->allEntries()) order.push_back(entry->backupId());
    EXPECT_EQ(order, (std::vector<int64_t>{3, 2, 1}));
}

TEST_F(HistoryTest, StatusTextsAndTheErrorLink) {
    HistoryEntry entry;
    entry.startObservingCurrentBackup();
    QVRError cancelled = QVRError::errorForCode(-9);
    entry.stopObservingCurrentBackupWithError(&cancelled, nullptr);
    EXPECT_EQ(entry.attributedStatusString().text, "Cancelled by user");
    EXPECT_EQ(entry.attributedStatusString().link, std::nullopt);
    HistoryEntry::setErrorInformationFormat("http://help.invalid/error/%@?os=osx&ver=0.9.2.0");
    EXPECT_EQ(entry.attributedStatusString().link,
              "http://help.invalid/error/CancelError0?os=osx&ver=0.9.2.0");
    HistoryEntry::setErrorInformationFormat("");

    HistoryEntry success;
    success.stopObservingCurrentBackupWithError(nullptr, nullptr);
    EXPECT_EQ(success.attributedStatusString().text, "Success");
    EXPECT_EQ(success.attributedStatusString().link, std::nullopt);
}

}  // namespace
}  // namespace tavi
