#include "backup/SendFilesThread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

#include "backup/BackupRunFixture.h"
#include "backup/ChangeDetection.h"
#include "backup/PrepareFilesThread.h"
#include "backup/PreparedFileQueue.h"
#include "backup/RunTemporaryFolder.h"
#include "backup/ScanCacheUpdater.h"
#include "backup/WatcherService.h"
#include "foundation/SQLiteDatabase.h"
#include "model/BackupNotifications.h"
#include "model/Configuration.h"
#include "model/ManifestSync.h"
#include "model/SettingsKeys.h"
#include "model/SelectionState.h"
#include "runtime/NotificationCenter.h"
#include "support/Eventually.h"
#include "support/StderrCapture.h"
#include "support/TransferCutSweep.h"
#include "transfer/Encrypter.h"
#include "transfer/QVRPrepareFilterInputStream.h"
#include "transfer/RDiffSignature.h"
#include "transfer/VeskClient.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;
using Type = PreparedFile::BackupType;

constexpr int kQuotaExceeded = 10;
constexpr int kUpgradeRequired = 15;
constexpr int kEncryptionNotSet = 18;
constexpr int kUnableToConnect = static_cast<int>(0x80000001);

// The fragment files and reserved names of a run's folder.
std::vector<std::string> fragmentFilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename();
        if (name.rfind("qvr_link_", 0) != 0 && name.rfind("qvr_", 0) == 0) names.push_back(name);
    }
    return names;
}

// A send worker over the real pipeline: files catalogued in a scan cache,
// change detection against the local manifest, the prepare worker into the
// queue, and tavi-testserver as the peer. The back-off's sleeps are recorded
// instead of slept; every upload attempt is counted (and may change the
// server's faults before it reaches the server).
class SendFilesThreadTest : public BackupRunFixture {
  protected:
    void SetUp() override {
        BackupRunFixture::SetUp();
        inspector_.open(root_ / "cache.db");
        korvel_ = makeClient();
        attempts_ = NotificationCenter::defaultCenter().addObserver(
            QVRBackupSendPatchListStartedNotification, nullptr, [this](const Notification&) {
                ++attemptCount_;
                if (onAttempt_) onAttempt_(attemptCount_);
            });
        allSent_ = NotificationCenter::defaultCenter().addObserver(
            QVRBackupAllFilesSentNotification, nullptr,
            [this](const Notification&) { ++allSentCount_; });
    }
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(attempts_);
        NotificationCenter::defaultCenter().removeObserver(allSent_);
        BackupRunFixture::TearDown();
    }

    // Written and catalogued.
    std::string add(const std::string& name, const std::string& contents) {
        std::string path = write(name, contents);
        changed(path);
        return path;
    }
    void remove(const std::string& path) {
        fs::remove(path);
        changed(path, ScanCacheUpdateTypeDeleted);
    }
    // The fixture's scan cache on the file the service's configurations open, so that an
    // updater (whose configuration opens that file apart) reports changes into it.
    void useTheServicesScanCache() {
        const std::optional<std::string> path = ScanCache::defaultPath();
        ASSERT_TRUE(path);
        cache_ = ScanCache::openAtPath(*path);
        ASSERT_TRUE(cache_);
        cache_->markFilledByFullScan();
        inspector_.close();
        inspector_.open(*path);
        auto config = Configuration::configuration(kServiceName, std::nullopt);
        ASSERT_TRUE(config);
        config->backupFilesystem().setNodeAtPath(source_, kSelectionStateIncluded);
        ASSERT_TRUE(config->save());
    }
    // The watcher's report of a rewrite, applied by the service's updater: a file made beside it
    // in the same batch (returned) shows when the batch is in.
    std::string reportThroughTheUpdater(const std::string& path) {
        WatcherService watcher;
        ScanCacheUpdater updater(watcher, lock_, [] {
            return Configuration::configuration(kServiceName, std::nullopt);
        });
        updater.start();
        const std::string beside = write("beside-" + std::to_string(++reports_), "");
        watcher.queueBatch({{kFileSystemEventContentChanged, false, path, std::nullopt},
                            {kFileSystemEventCreated, false, beside, std::nullopt}});
        EXPECT_TRUE(eventually([&] { return cache_->holdsPath(beside); }));
        return beside;
    }
    // The paths of the records change detection makes now, found the given way.
    std::set<std::string> detected(ChangeDetection::Selection selection) {
        auto folder = RunTemporaryFolder::make();
        ChangeDetection detection(*cache_, *manifest_, {}, *folder, selection);
        EXPECT_EQ(detection.run(), 0);
        EXPECT_EQ(detection.selection(), selection);
        std::set<std::string> paths;
        for (const auto& found : detection.records()) paths.insert(found->filename);
        return paths;
    }
    // Whether the manifest's current version of the file is what the disk holds now, as change
    // detection compares them.
    bool versionIsTheDisks(const std::string& path) {
        auto version = manifest_->patchInfo(path, kEpochNow);
        struct stat info {};
        return version && lstat(path.c_str(), &info) == 0 &&
               version->mTime() == PatchInfo::clampedTime(info.st_mtim.tv_sec) &&
               version->fileSize() == Encrypter::paddedSizeForSize(info.st_size);
    }

    bool isDirty(const std::string& path) {
        auto rows =
            inspector_.executeQuery("SELECT dirty FROM full_paths WHERE fullpath = ?", {path});
        return rows.nextRow() && !rows.indexIsNull(0);
    }

    // Change detection and the prepare worker, all records queued.
    void prepare() {
        folder_ = RunTemporaryFolder::make();
        ChangeDetection detection(*cache_, *manifest_, {}, *folder_);
        ASSERT_EQ(detection.run(), 0);
        records_ = detection.records();
        records_.push_back(detection.categoryMapRecord());
        ChangeDetection::sortRecords(records_);
        queue_ = std::make_shared<PreparedFileQueue>();
        PrepareFilesThread preparer(queue_, Bytes{'k', 'e', 'y'}, records_, folder_);
        preparer.start();
        ASSERT_EQ(preparer.wait(), 0);
        ASSERT_TRUE(preparer.failures().empty());
    }

    // The send worker over the queue; its result.
    int send(const std::function<void(SendFilesThread&)>& setUp = {}) {
        SendFilesThread::Info info;
        info.queue = queue_;
        info.korvel = korvel_;
        info.manifest = manifest_.get();
        info.scanCache = cache_.get();
        info.cacheLock = &lock_;
        info.folder = folder_;
        info.account = account_;
        SendFilesThread worker(info);
        worker.setSleep([this](int ms) {
            sleeps_.push_back(ms);
            return onSleep_ ? onSleep_(static_cast<int>(sleeps_.size())) : true;
        });
        if (setUp) setUp(worker);
        worker.start();
        int result = worker.wait();
        failures_ = worker.failures();
        return result;
    }
    int prepareAndSend() {
        prepare();
        return send();
    }

    PreparedFilePtr record(const std::string& path) const {
        for (const auto& file : records_)
            if (file->filename == path) return file;
        return nullptr;
    }
    std::string serverHash() {
        KorvelClient::Error error;
        auto hash = makeClient()->getManifestHash2(error);
        return hash.value_or(error ? error->message() : "");
    }

    SQLiteDatabase inspector_;
    std::shared_ptr<KorvelClient> korvel_;
    std::shared_ptr<RunTemporaryFolder> folder_;
    std::shared_ptr<PreparedFileQueue> queue_;
    PreparedFileList records_;
    PreparedFileList failures_;

    static constexpr char kServiceName[] = "TaviBackup";
    int reports_ = 0;
    uint64_t attempts_ = 0;
    uint64_t allSent_ = 0;
    int attemptCount_ = 0;
    int allSentCount_ = 0;
    std::function<void(int attempt)> onAttempt_;
    std::vector<int> sleeps_;
    // Called in place of each sleep (numbered from 1); its answer is the sleep's.
    std::function<bool(int sleep)> onSleep_;
};

TEST_F(SendFilesThreadTest, AnAcceptedBatchIsCommitted) {
    std::string small = add("small.txt", "hello, world\n");
    std::string big = add("big.bin", randomBytes(4 * 1024 * 1024 + 777, 1));
    ASSERT_EQ(prepareAndSend(), 0);
    EXPECT_EQ(attemptCount_, 1);
    EXPECT_EQ(allSentCount_, 1);
    EXPECT_TRUE(failures_.empty());

    EXPECT_EQ(manifest_->hash(), serverHash());
    for (const std::string& path : {small, big}) {
        SCOPED_TRACE(path);
        auto version = manifest_->patchInfo(path, kEpochNow);
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(*version, *record(path)->patchInfo);
        EXPECT_NE(version->bTime(), 0u);
        EXPECT_FALSE(isDirty(path));
    }
    // The signature carries the version the server dated, so the next change is a patch.
    auto signature = RDiffSignature::signatureForFile(big);
    ASSERT_NE(signature, nullptr);
    const PatchInfo& version = *record(big)->patchInfo;
    EXPECT_EQ(signature->backupTime(), version.bTime());
    EXPECT_EQ(signature->fileSize(), version.fileSize());
    EXPECT_EQ(signature->mTime(), version.mTime());
    EXPECT_EQ(signature->patchSize(), version.patchSize());
    EXPECT_TRUE(std::equal(signature->patchHash().begin(), signature->patchHash().end(),
                           version.hash()));
    EXPECT_EQ(fragmentFilesIn(folder_->path()), std::vector<std::string>{});

    // A deletion and nothing else: accepted and recorded too.
    remove(small);
    ASSERT_EQ(prepareAndSend(), 0);
    EXPECT_EQ(record(small)->backupType, Type::Deleted);
    EXPECT_FALSE(manifest_->hasFile(small));
    EXPECT_EQ(manifest_->hash(), serverHash());
}

// A file rewritten after the prepare worker read it, while its batch waits for the upload, and
// reported through the service's updater: the batch's commit leaves its row dirty, so the next
// run finds it both from the bookkeeping and by the whole comparison and sends the newer content.
// A file whose change was reported before its record was taken is clean.
TEST_F(SendFilesThreadTest, AFileChangedWhileOnItsWayStaysDirtyForTheNextRun) {
    useTheServicesScanCache();
    const std::string path = add("note.txt", "first");
    const std::string unchanged = add("unchanged.txt", "unchanged");
    writeFile(unchanged, "changed before");
    changed(unchanged);
    prepare();
    writeFile(path, "second, and longer");
    const std::string beside = reportThroughTheUpdater(path);
    ASSERT_EQ(send(), 0);
    EXPECT_TRUE(isDirty(path));
    EXPECT_FALSE(isDirty(unchanged));
    EXPECT_FALSE(versionIsTheDisks(path));

    using Selection = ChangeDetection::Selection;
    const std::set<std::string> changed = {path, beside};
    EXPECT_EQ(detected(Selection::FromBookkeeping), changed);
    EXPECT_EQ(detected(Selection::WholeComparison), changed);
    ASSERT_EQ(prepareAndSend(), 0);
    EXPECT_TRUE(versionIsTheDisks(path));
    EXPECT_FALSE(isDirty(path));
}

// A file that grows while the prepare worker reads it (a log or a mailbox its writer keeps open,
// which the watcher reports only once it is closed) goes as the worker read it the second time,
// and its row stays dirty: the next run, told of nothing, looks at it again and sends what the
// file has become.
TEST_F(SendFilesThreadTest, AFileThatGrewWhileReadStaysDirtyForTheNextRun) {
    const std::string path = add("growing.log", randomBytes(300000, 5));
    const std::string unchanged = add("unchanged.txt", "unchanged");
    const PreparedFile* reading = nullptr;
    bool grown = false;
    auto& center = NotificationCenter::defaultCenter();
    const uint64_t started = center.addObserver(
        QVRBackupPrepareFileStartedNotification, nullptr,
        [&](const Notification& n) { reading = static_cast<const PreparedFile*>(n.object); });
    const uint64_t read = center.addObserver(
        QVRPrepareFilterInputStream::kBytesPreparedNotification, nullptr, [&](const Notification&) {
            if (grown || !reading || reading->filename != path) return;
            grown = true;
            std::ofstream(path, std::ios::app) << "a line written while it was read\n";
        });
    const int sent = prepareAndSend();
    center.removeObserver(started);
    center.removeObserver(read);
    ASSERT_EQ(sent, 0);
    ASSERT_TRUE(grown);
    EXPECT_TRUE(versionIsTheDisks(path)) << "the second read went";
    EXPECT_TRUE(isDirty(path));
    EXPECT_FALSE(isDirty(unchanged));

    std::ofstream(path, std::ios::app) << "and one after\n";
    ASSERT_EQ(prepareAndSend(), 0);
    ASSERT_NE(record(path), nullptr);
    EXPECT_TRUE(versionIsTheDisks(path));
}

// The back-off between the failures of a streak, and a streak that ends with
// each accepted batch: a file of 20 MiB or more travels as a batch of its own.
TEST_F(SendFilesThreadTest, DroppedConnectionsAreRetriedWithBackOffPerBatch) {
    add("small.bin", randomBytes(20000, 3));
    std::string large = add("large.bin", randomBytes(20 * 1024 * 1024 + 100, 2));
    // Attempts 1 to 3 (the small file's batch) and 5 (the large file's) lose
    // their connection mid-upload; 4 and 6 go through.
    onAttempt_ = [this](int attempt) {
        bool drop = attempt <= 3 || attempt == 5;
        server_->setFaults(drop ? "drop-after-received=5000\n" : "");
    };
    ASSERT_EQ(prepareAndSend(), 0);
    EXPECT_EQ(sleeps_, (std::vector<int>{2500, 7500})) << "the first loss goes again at once";
    EXPECT_EQ(attemptCount_, 7) << "small x4, large x2, the map";
    EXPECT_TRUE(manifest_->hasFile(large));
    EXPECT_EQ(manifest_->hash(), serverHash());
}

// Answers that stop the run, and the back-off's end.
TEST_F(SendFilesThreadTest, StoppingAnswers) {
    struct Case {
        const char* name;
        const char* faults;
        int cancelAtSleep;  // 0: never
        int result;
        int attempts;
        std::vector<int> sleeps;
    };
    const std::vector<int> everySleep = {2500,  2500,  7500,  10000, 12500,
                                         15000, 17500, 20000, 22500};
    const Case cases[] = {
        {"quota", "quota-exceeded\n", 0, kQuotaExceeded, 1, {}},
        {"upgrade", "upgrade-required\n", 0, kUpgradeRequired, 1, {}},
        {"a refusal ten times", "unknown-machine\n", 0, 13, 10, everySleep},
        {"cancel while waiting", "unknown-machine\n", 3, SendFilesThread::kCancelled, 3,
         {2500, 2500, 7500}},
    };
    add("a.txt", "a");
    prepare();
    const PreparedFileList prepared = records_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        globalBackupCancelled = false;
        attemptCount_ = 0;
        sleeps_.clear();
        onSleep_ = [&](int sleep) {
            if (sleep == c.cancelAtSleep) globalBackupCancelled = true;
            return !globalBackupCancelled;
        };
        server_->setFaults(c.faults);
        queue_ = std::make_shared<PreparedFileQueue>();
        for (const auto& file : prepared) ASSERT_TRUE(queue_->push(file));
        queue_->finish();
        StderrCapture log(root_ / "log");
        EXPECT_EQ(send(), c.result);
        EXPECT_EQ(attemptCount_, c.attempts);
        EXPECT_EQ(sleeps_, c.sleeps);
        if (c.attempts == 10) {
            EXPECT_NE(log.text().find("Failed to back up files after 10 retries"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(allSentCount_, 0);
    EXPECT_FALSE(manifest_->hasFile(prepared.front()->filename));
}

TEST_F(SendFilesThreadTest, AServerThatCannotBeReachedStopsTheRunAtOnce) {
    add("a.txt", "a");
    prepare();
    server_->stop();
    EXPECT_EQ(send(), kUnableToConnect);
    EXPECT_EQ(attemptCount_, 1);
    EXPECT_TRUE(sleeps_.empty());
}

// Code 18: the account's type is set to the run's own (1 here, while the
// settings say 0) and the batch goes again; a streak past four such failures
// stops the run, as does a failure to set it.
TEST_F(SendFilesThreadTest, EncryptionTypeNotSet) {
    Configuration::configuration()->setIntSetting(0, QVREncryptionTypeKey);
    const std::string fresh = "fresh-machine";
    korvel_ = makeClient(testing::kDataHost, testing::kPassword, fresh);
    auto personal = accountFor(fresh);
    personal->encryptionType = 1;
    account_ = personal;
    ASSERT_EQ(account_->veskClient()->machineGetInfo(), std::nullopt);
    add("a.txt", "a");
    prepare();
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(attemptCount_, 2);
    std::string user = shaHashUTF8(testing::kEmail);
    EXPECT_EQ(readFile(server_->store() / "accounts" / user / fresh / "encryption"), "1");

    add("b.txt", "b");
    attemptCount_ = 0;
    server_->setFaults("encryption-not-set\n");
    prepare();
    EXPECT_EQ(send(), kEncryptionNotSet);
    EXPECT_EQ(attemptCount_, 5);

    attemptCount_ = 0;
    auto wrongPassword = std::make_shared<RunAccount>(*account_);
    wrongPassword->password = "not the password";
    account_ = wrongPassword;
    prepare();
    int result = send();
    EXPECT_NE(result, 0);
    EXPECT_NE(result, kEncryptionNotSet);
    EXPECT_EQ(attemptCount_, 1);
}

// Code 5 naming a record of the batch: that record fails and the rest goes
// again at once.
TEST_F(SendFilesThreadTest, ABadPatchNamingAFileDropsThatFile) {
    std::string a = add("a.txt", "a");
    std::string b = add("b.txt", "bb");
    std::string c = add("c.txt", "ccc");
    onAttempt_ = [this](int attempt) { server_->setFaults(attempt == 1 ? "reject-fragment=2\n" : ""); };
    ASSERT_EQ(prepareAndSend(), 0);
    EXPECT_EQ(attemptCount_, 2);
    EXPECT_TRUE(sleeps_.empty());
    ASSERT_EQ(failures_.size(), 1u);
    const std::string rejected = failures_[0]->filename;
    EXPECT_TRUE(failures_[0]->sendFileFailed);
    for (const std::string& path : {a, b, c}) {
        EXPECT_EQ(manifest_->hasFile(path), path != rejected) << path;
        EXPECT_EQ(isDirty(path), path == rejected) << path;
    }
    EXPECT_EQ(manifest_->hash(), serverHash());
}

// A patch is laid on the server's newest version under the file's server name; refused (no
// base there, say, when an earlier version sent the name in another form) it would be refused
// again at every run. The refused file stays dirty and the next run sends it whole.
TEST_F(SendFilesThreadTest, ARefusedPatchIsSentWholeTheNextTime) {
    std::string content(PrepareFilesThread::kSignatureThreshold + 300000, 'x');
    const std::string big = add("big.bin", content);
    ASSERT_EQ(prepareAndSend(), 0);
    ASSERT_TRUE(RDiffSignature::signatureForFile(big));

    // Of the same size, so a later second tells it changed (the manifest keeps whole seconds).
    content[1000] = 'y';
    write("big.bin", content);
    fs::last_write_time(big, fs::last_write_time(big) + std::chrono::seconds(2));
    changed(big);
    prepare();
    ASSERT_NE(record(big), nullptr);
    ASSERT_EQ(record(big)->backupType, Type::Patch);
    attemptCount_ = 0;
    onAttempt_ = [this](int attempt) {
        server_->setFaults(attempt == 1 ? "reject-fragment=1\n" : "");
    };
    EXPECT_EQ(send(), 0);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0]->filename, big);
    EXPECT_TRUE(isDirty(big));

    prepare();
    ASSERT_NE(record(big), nullptr);
    EXPECT_EQ(record(big)->backupType, Type::Full);
    EXPECT_EQ(send(), 0);
    EXPECT_TRUE(failures_.empty());
    EXPECT_FALSE(isDirty(big));
    EXPECT_EQ(manifest_->fileSize(big), *record(big)->fileSize);
    EXPECT_EQ(manifest_->hash(), serverHash());
}

// Code 5 without a record of the batch: every changed file of the batch
// fails, its deletions are dropped, and the next batch follows. A record the
// batch does not hold is treated the same, not retried for ever.
TEST_F(SendFilesThreadTest, ABadPatchWithoutARecordOfTheBatchFailsTheBatch) {
    std::string gone = add("gone.txt", "gone");
    ASSERT_EQ(prepareAndSend(), 0);
    remove(gone);
    std::string a = add("a.txt", "a");
    std::string b = add("b.txt", "bb");

    struct Case {
        const char* name;
        std::function<void(SendFilesThread&)> setUp;
    };
    const Case cases[] = {
        // The server cannot read a version's line.
        {"refused file list",
         [&](SendFilesThread&) {
             const PatchInfo& v = *record(a)->patchInfo;
             record(a)->patchInfo = PatchInfo::patchInfo(v.bTime(), v.mTime(), v.cTime(), -5,
                                                         v.compressedSize(), v.patchSize(),
                                                         v.attributes(), v.hash());
         }},
        {"a stranger named",
         [&](SendFilesThread& worker) {
             auto stranger = std::make_shared<PreparedFile>();
             worker.setUpload([this, stranger](const PreparedFileList&, KorvelClient::Error& error) {
                 // Retrying for ever is the fault looked for: stop it.
                 if (++attemptCount_ > 3) globalBackupCancelled = true;
                 error = QVRError::errorForCode(5, {{KorvelBadPatchFile, Value(stranger)}});
                 return false;
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attemptCount_ = 0;
        allSentCount_ = 0;
        prepare();
        ASSERT_EQ(records_.size(), 4u);
        const std::string hashBefore = manifest_->hash();
        EXPECT_EQ(send(c.setUp), 0);
        EXPECT_EQ(attemptCount_, 1);
        EXPECT_EQ(failures_.size(), 3u) << "a, b and the map";
        for (const auto& file : failures_) EXPECT_NE(file->backupType, Type::Deleted);
        EXPECT_TRUE(manifest_->hasFile(gone)) << "the deletion was dropped, not sent";
        EXPECT_EQ(manifest_->hash(), hashBefore);
        EXPECT_EQ(allSentCount_, 1);
    }
}

TEST_F(SendFilesThreadTest, AFailedManifestUpdateAsksForADownloadNextTime) {
    add("a.txt", "a");
    prepare();
    // A trigger makes manifest.db refuse the versions.
    manifest_->db().executeUpdate(
        "CREATE TRIGGER refuse BEFORE INSERT ON patches BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(manifest_->hash(), Manifest::startingHash()) << "neither hash nor versions";
    EXPECT_TRUE(Configuration::configuration()->boolSettingForKey(QVRResetManifestKey));
    EXPECT_FALSE(isDirty(records_.front()->filename)) << "the server has it";
}

// A connection cut after any byte of a batch: the worker goes again and the
// run ends with every file committed once, clean in the scan cache and
// recorded by the server; nothing is committed from an attempt the server did
// not accept. An answer that arrived whole before the cut still counts; a cut
// inside the server's "OK" itself leaves a batch the server saved but the client
// never heard accepted, so it goes again and is recorded twice: the next run's
// manifest sync brings the two back in step.
TEST_F(SendFilesThreadTest, AConnectionCutAnywhereInABatchLosesNothing) {
    struct Cut {
        const char* fault;
        int64_t stride;
    };
    int cases = 0;
    int serial = 0;
    for (const Cut cut : {Cut{"drop-after-received", 61}, Cut{"drop-after-sent", 7}}) {
        SCOPED_TRACE(cut.fault);
        cases += sweepCuts(cut.stride, 16, [&](int64_t n) {
            char plain[24];
            std::snprintf(plain, sizeof plain, "case %06d", ++serial);
            std::string path = add(std::string(plain) + ".txt", plain);
            prepare();
            // A connection of its own: the cut counts from its first byte.
            korvel_ = makeClient();
            attemptCount_ = 0;
            sleeps_.clear();
            const std::string fault = std::string(cut.fault) + "=" + std::to_string(n) + "\n";
            onAttempt_ = [&](int attempt) { server_->setFaults(attempt == 1 ? fault : ""); };
            EXPECT_EQ(send(), 0);
            server_->setFaults("");
            const bool cutNothing = attemptCount_ == 1;  // one batch: the file and the map
            EXPECT_TRUE(failures_.empty());
            EXPECT_TRUE(manifest_->hasFile(path));
            EXPECT_FALSE(isDirty(path));
            EXPECT_EQ(fragmentFilesIn(folder_->path()), std::vector<std::string>{});
            if (cutNothing) {
                EXPECT_EQ(manifest_->hash(), serverHash());
            } else if (manifest_->hash() != serverHash()) {
                EXPECT_TRUE(
                    ManifestSync::syncSqliteManifest(*makeClient(), manifest_.get(), false));
                EXPECT_EQ(manifest_->hash(), serverHash());
                EXPECT_TRUE(manifest_->hasFile(path));
            }
            return cutNothing;
        });
    }
    RecordProperty("cases", cases);
}

TEST_F(SendFilesThreadTest, AFinishedEmptyQueueSendsNothing) {
    queue_ = std::make_shared<PreparedFileQueue>();
    folder_ = RunTemporaryFolder::make();
    queue_->finish();
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(attemptCount_, 0);
    EXPECT_EQ(allSentCount_, 1);
}

}  // namespace
}  // namespace tavi::test
