#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <map>

#include "backup/BackupRunFixture.h"
#include "backup/ChangeDetection.h"
#include "backup/PrepareFilesThread.h"
#include "backup/PreparedFileQueue.h"
#include "backup/RunTemporaryFolder.h"
#include "backup/SendFilesThread.h"
#include "foundation/FileManagerAdditions.h"
#include "foundation/StringAdditions.h"
#include "model/BackupNotifications.h"
#include "model/Configuration.h"
#include "model/ManifestSync.h"
#include "model/ScanCache.h"
#include "model/SettingsKeys.h"
#include "runtime/NotificationCenter.h"
#include "demo/support/ApplicationRestore.h"
#include "demo/support/FileTree.h"
#include "support/TestFiles.h"
#include "transfer/KorvelServerFixture.h"
#include "transfer/QVRPrepareFilterInputStream.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;
using Type = PreparedFile::BackupType;

std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Runs an observer for one notification name while the object lives.
class Observer {
  public:
    Observer(const char* name, std::function<void()> fn) {
        token_ = NotificationCenter::defaultCenter().addObserver(
            name, nullptr, [fn = std::move(fn)](const Notification&) { fn(); });
    }
    ~Observer() { NotificationCenter::defaultCenter().removeObserver(token_); }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

  private:
    uint64_t token_;
};

void setModificationTime(const std::string& path, time_t seconds) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// One run's outcome.
struct RunOutcome {
    PreparedFileList records;
    PreparedFileList failures;
    int prepareResult = 0;
    int sendResult = 0;
    bool sent = false;

    PreparedFilePtr record(const std::string& path) const {
        for (const auto& file : records)
            if (file->filename == path) return file;
        return nullptr;
    }
    std::string why() const { return QVRError::messageForCode(sendResult); }
};

// Backups through the real path: change detection over the scan cache and
// the local manifest, the prepare and send workers, and restores that check
// what arrived.
class BackupRunTest : public BackupRunFixture {
  protected:
    void SetUp() override {
        BackupRunFixture::SetUp();
        client_ = makeClient();
        // The account and the personal key as the configuration application stores them; the
        // restores read them as Tavi Restore does.
        std::unique_ptr<Configuration> config = Configuration::configuration();
        config->setUsername(testing::kEmail);
        config->setPassword(testing::kPassword);
        config->setSetting(SQLiteValue(testing::kMachine), QVRMachineIdKey);
        config->setIntSetting(1, QVREncryptionTypeKey);
        config->setPrivateEncryptionKey(key_);
    }

    void catalogueSource() {
        for (const auto& entry : fs::recursive_directory_iterator(source_))
            if (entry.is_symlink() || entry.is_regular_file()) changed(entry.path().string());
    }

    // As the run does: both workers at once, the prepare worker stopped when
    // the send worker ends first.
    RunOutcome backup(const std::function<void(PrepareFilesThread&)>& setUp = {}) {
        RunOutcome run;
        std::shared_ptr<RunTemporaryFolder> folder = RunTemporaryFolder::make();
        {
            lock_.lock();
            ChangeDetection detection(*cache_, *manifest_, {}, *folder);
            EXPECT_EQ(detection.run(), 0);
            run.records = detection.records();
            run.records.push_back(detection.categoryMapRecord());
            lock_.unlock();
        }
        ChangeDetection::sortRecords(run.records);
        auto queue = std::make_shared<PreparedFileQueue>();
        PrepareFilesThread preparer(queue, key_, run.records, folder);
        if (setUp) setUp(preparer);
        SendFilesThread sender({queue, client_, manifest_.get(), cache_.get(), &lock_, folder,
                                account_});
        preparer.start();
        sender.start();
        run.sendResult = sender.wait();
        run.sent = run.sendResult == 0 && !globalBackupCancelled;
        if (!preparer.finished()) preparer.stop();
        run.prepareResult = preparer.wait();
        run.failures = preparer.failures();
        run.failures.insert(run.failures.end(), sender.failures().begin(),
                            sender.failures().end());
        return run;
    }

    // The server recorded exactly the versions the run made.
    void expectServerHolds(const RunOutcome& run) {
        auto server = SQLiteManifest::open(root_ / ("server-" + std::to_string(++syncs_) + ".db"));
        ASSERT_TRUE(ManifestSync::syncSqliteManifest(*client_, server.get(), false));
        for (const auto& file : run.records) {
            SCOPED_TRACE(file->filename);
            auto held = server->patchInfo(file->manifestName(), 0);
            if (file->backupType == Type::Deleted) {
                EXPECT_EQ(held, nullptr);
            } else {
                ASSERT_NE(held, nullptr);
                EXPECT_EQ(*held, *file->patchInfo);
            }
        }
    }

    // The source restored elsewhere as Tavi Restore restores it, at the newest backup time or
    // the one given; the restored folder's tree.
    std::map<std::string, std::string> restored(std::optional<int64_t> backupTime = std::nullopt) {
        const std::string destination = root_ / ("restored-" + std::to_string(++restores_));
        ApplicationRestore restore(destination + ".manifest.db");
        const std::optional<std::string> failure =
            restore.restoreFolder(source_, destination, backupTime);
        EXPECT_FALSE(failure) << *failure;
        return fileTree(destination + "/" + fs::path(source_).filename().string());
    }

    Bytes key_ = Bytes{'s', 'e', 'c', 'r', 'e', 't'};
    std::shared_ptr<KorvelClient> client_;
    int syncs_ = 0;
    int restores_ = 0;
};

TEST_F(BackupRunTest, NewFilesLinksAndDeletionsComeBackByteForByte) {
    std::string small = write("small.txt", "hello, world\n");
    write("empty", "");
    std::string big = write("sub/big.bin", randomBytes(4 * 1024 * 1024 + 777, 42));
    write("sub/line\nbreak", "a name with a newline");
    fs::create_symlink("../small.txt", source_ + "/sub/link");
    catalogueSource();

    RunOutcome first = backup();
    ASSERT_TRUE(first.sent) << first.why();
    EXPECT_EQ(first.prepareResult, 0);
    EXPECT_TRUE(first.failures.empty());
    ASSERT_EQ(first.records.size(), 6u);
    EXPECT_EQ(first.records.back()->stealthFilename, "simple.map");
    EXPECT_EQ(first.record(source_ + "/sub/link")->patchInfo->attributes(), 0x8000u);
    EXPECT_NE(first.record(big)->newRDiffSignature, nullptr);
    expectServerHolds(first);
    EXPECT_EQ(restored(), fileTree(source_));

    fs::remove(small);
    changed(small, ScanCacheUpdateTypeDeleted);
    RunOutcome second = backup();
    ASSERT_TRUE(second.sent);
    ASSERT_EQ(second.records.size(), 2u);
    EXPECT_EQ(second.records[0]->filename, small);
    EXPECT_EQ(second.records[0]->backupType, Type::Deleted);
    expectServerHolds(second);
    EXPECT_EQ(restored(), fileTree(source_));

    RunOutcome nothing = backup();
    EXPECT_EQ(nothing.records.size(), 1u) << "only the category map";
    EXPECT_TRUE(nothing.records[0]->korvelAlreadyHas) << "the same map again";
}

// The server stamps versions by its own clock but keeps a deletion's time, so
// a deletion stamped by a client clock that lags must still come after the
// version it ends, or the file would be live again in every manifest synced.
TEST_F(BackupRunTest, ADeletionFollowsItsFilesVersionWhenTheServerClockIsAhead) {
    server_->setFaults("clock-ahead=3600\n");
    std::string path = write("gone.txt", "soon deleted");
    changed(path);
    RunOutcome sent = backup();
    ASSERT_TRUE(sent.sent) << sent.why();
    const uint32_t backedUp = sent.record(path)->patchInfo->bTime();

    fs::remove(path);
    changed(path, ScanCacheUpdateTypeDeleted);
    RunOutcome deleted = backup();
    ASSERT_TRUE(deleted.sent);
    ASSERT_EQ(deleted.records[0]->backupType, Type::Deleted);
    EXPECT_GT(deleted.records[0]->patchInfo->bTime(), backedUp);
    expectServerHolds(deleted);
    EXPECT_FALSE(manifest_->hasFile(path));
}

// After a full upload the stored signature makes every later change of the
// file a patch; a file ending on a block boundary carries its closing block in
// a chunk of its own, even when its padded size did not change.
TEST_F(BackupRunTest, ALargeFileChangesAsPatches) {
    std::string contents = randomBytes(5241880, 7);
    std::string path = write("large.bin", contents);
    // Each version gets a time of its own: one that changed within the same
    // second and kept its size would look unchanged.
    time_t mtime = 1700000000;
    setModificationTime(path, mtime);
    changed(path);
    RunOutcome full = backup();
    ASSERT_TRUE(full.sent);
    EXPECT_EQ(full.record(path)->backupType, Type::Full);

    struct Step {
        const char* name;
        std::function<void(std::string&)> change;
        int64_t largestPatch;
    };
    const Step steps[] = {
        {"one block changed", [](std::string& s) { s.replace(3000000, 10, "0123456789"); },
         300000},
        {"grown to a multiple of 256 KiB", [](std::string& s) { s += randomBytes(263144, 8); },
         2 * 262144 + 4000},
        {"shrunk to a multiple of 256 KiB", [](std::string& s) { s.resize(5242880); }, 1000},
        // The padded size stays the same across both steps; the closing block does not.
        {"grown by a few bytes", [](std::string& s) { s += "abc"; }, 1000},
        {"shrunk by them to a multiple of 256 KiB", [](std::string& s) { s.resize(5242880); },
         1000},
        {"same size, last block changed", [](std::string& s) { s.back() ^= 1; }, 300000},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(contents);
        writeFile(path, contents);
        setModificationTime(path, ++mtime);
        changed(path);
        RunOutcome run = backup();
        ASSERT_TRUE(run.sent) << run.why();
        const PreparedFile& record = *run.record(path);
        EXPECT_EQ(record.backupType, Type::Patch);
        EXPECT_EQ(record.patchInfo->compressedSize(), 0);
        EXPECT_EQ(record.patchInfo->fileSize(), int64_t(contents.size() - contents.size() % 8 + 8));
        EXPECT_LT(record.patchInfo->patchSize(), step.largestPatch);
        expectServerHolds(run);
        EXPECT_EQ(restored(), fileTree(source_));
    }
}

// The restore browser offers each backup time; restoring at the first one must
// bring back what was sent then, not the newest content.
TEST_F(BackupRunTest, ARestoreAtTheFirstBackupTimeBringsBackTheFirstVersion) {
    std::string path = write("letter.txt", "first draft\n");
    changed(path);
    RunOutcome first = backup();
    ASSERT_TRUE(first.sent) << first.why();
    writeFile(path, "second draft, rather longer\n");
    changed(path);
    RunOutcome second = backup();
    ASSERT_TRUE(second.sent) << second.why();
    const PatchInfo& firstVersion = *first.record(path)->patchInfo;
    ASSERT_LT(firstVersion.bTime(), second.record(path)->patchInfo->bTime());

    auto synced = SQLiteManifest::open(root_ / "synced.db");
    ASSERT_TRUE(ManifestSync::syncSqliteManifest(*client_, synced.get(), false));
    auto held = synced->patchInfo(path, firstVersion.bTime());
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(*held, firstVersion);

    const std::string firstDraft = "first draft\n";
    EXPECT_EQ(restored(firstVersion.bTime()),
              (std::map<std::string, std::string>{
                  {"letter.txt", "12 bytes, SHA-1 " + hexShaDigest(firstDraft)}}));
    EXPECT_EQ(restored(), fileTree(source_)) << "the newest by default";
}

TEST_F(BackupRunTest, AFileChangedWhilePreparedGoesWithItsNewestBytes) {
    std::string path = write("busy.txt", "before");
    changed(path);
    bool rewritten = false;
    Observer rewrite(QVRBackupPrepareFileStartedNotification, [&] {
        if (!std::exchange(rewritten, true)) writeFile(path, "after, and longer");
    });
    RunOutcome run = backup();
    ASSERT_TRUE(run.sent);
    EXPECT_TRUE(rewritten);
    expectServerHolds(run);
    EXPECT_EQ(restored(), fileTree(source_));
}

// A cancel in the middle of a file sends nothing of it; the file stays dirty
// and goes with the next run.
TEST_F(BackupRunTest, ACancelMidFileLeavesTheFileForTheNextRun) {
    write("first.txt", "first");
    catalogueSource();
    ASSERT_TRUE(backup().sent);
    const auto before = fileTree(source_);

    std::string path = write("second.bin", randomBytes(3000000, 9));
    changed(path);
    {
        Observer cancel(QVRPrepareFilterInputStream::kBytesPreparedNotification,
                        [] { globalBackupCancelled = true; });
        RunOutcome cancelled = backup();
        EXPECT_FALSE(cancelled.sent);
        EXPECT_EQ(cancelled.prepareResult, PrepareFilesThread::kCancelled);
        EXPECT_TRUE(cancelled.failures.empty());
    }
    globalBackupCancelled = false;
    EXPECT_EQ(restored(), before);

    RunOutcome next = backup();
    ASSERT_TRUE(next.sent);
    EXPECT_NE(next.record(path), nullptr);
    EXPECT_EQ(restored(), fileTree(source_));
}

TEST_F(BackupRunTest, SyncDownloadsOnlyWhenTheHashesDiffer) {
    int downloads = 0;
    int hashChecks = 0;
    Observer download(QVRBackupGetManifestStartedNotification, [&] { ++downloads; });
    Observer check(QVRBackupGetManifestHashFinishedNotification, [&] { ++hashChecks; });
    std::string one = write("one", "1");
    changed(one);
    RunOutcome run = backup();
    ASSERT_TRUE(run.sent);

    // A manifest that is behind is downloaded and imported.
    auto behind = SQLiteManifest::open(root_ / "behind.db");
    EXPECT_TRUE(ManifestSync::syncSqliteManifest(*client_, behind.get(), true));
    EXPECT_EQ(downloads, 1);
    EXPECT_TRUE(behind->hasFile(one, 0));

    // The run's own manifest is in step: nothing is downloaded.
    EXPECT_TRUE(ManifestSync::syncSqliteManifest(*client_, manifest_.get(), true));
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(hashChecks, 2);
}

TEST_F(BackupRunTest, NoManifestOnTheServerClearsTheLocalOne) {
    int downloads = 0;
    int hashChecks = 0;
    Observer download(QVRBackupGetManifestStartedNotification, [&] { ++downloads; });
    Observer check(QVRBackupGetManifestHashFinishedNotification, [&] { ++hashChecks; });
    auto record = std::make_shared<PreparedFile>();
    record->filename = write("one", "1");
    const uint8_t hash[PatchInfo::kHashLength] = {};
    record->patchInfo = PatchInfo::patchInfo(1, 1, 0, 8, -1, 8, 0, hash);
    // Code 7 (the machine has no versions) and code 13 (the machine is unknown).
    for (const char* faults : {"", "unknown-machine\n"}) {
        SCOPED_TRACE(faults);
        ASSERT_TRUE(manifest_->addFiles({record}));
        ASSERT_TRUE(manifest_->hasFile(record->filename, 0));
        server_->setFaults(faults);
        EXPECT_TRUE(ManifestSync::syncSqliteManifest(*client_, manifest_.get(), true));
        EXPECT_FALSE(manifest_->hasFile(record->filename, 0));
    }
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(hashChecks, 2);
}

// Bytes that are not UTF-8 in the manifest (here a user value) never fail the sync.
TEST_F(BackupRunTest, ManifestThatIsNotUTF8IsImportedAndALoginRefusalFailsTheSync) {
    const std::string one = write("one", "1");
    changed(one);
    ASSERT_TRUE(backup().sent);
    auto fresh = SQLiteManifest::open(root_ / "fresh.db");
    server_->setFaults("manifest-not-utf8\n");
    EXPECT_TRUE(ManifestSync::syncSqliteManifest(*client_, fresh.get(), false));
    EXPECT_TRUE(fresh->hasFile(one));
    EXPECT_EQ(fresh->userValueForKey("note"), "\xff\xfe");
    server_->setFaults("login-refused\n");
    EXPECT_FALSE(ManifestSync::syncSqliteManifest(*client_, fresh.get(), false));
}

}  // namespace
}  // namespace tavi::test
