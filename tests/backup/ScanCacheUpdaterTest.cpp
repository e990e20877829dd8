#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/ScanCacheLock.h"
#include "backup/ScanCacheUpdater.h"
#include "backup/WatcherService.h"
#include "foundation/SQLiteDatabase.h"
#include "model/BackupFilesystem.h"
#include "model/Configuration.h"
#include "model/FilesystemBackupSet.h"
#include "model/ScanCache.h"
#include "model/SelectionState.h"
#include "model/SpotlightBackupSet.h"
#include "platform/mdquery/QueryHost.h"
#include "support/Eventually.h"
#include "support/InotifyWatches.h"
#include "support/StderrCapture.h"
#include "support/SwitchedOpenFailure.h"
#include "support/TestFiles.h"
#include "support/ThreadNames.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kServiceName[] = "TaviBackup";

WatcherEvent event(int32_t type, const std::string& src, std::optional<std::string> dst = {},
                   bool isDir = false) {
    return WatcherEvent{type, isDir, src, std::move(dst)};
}

// A selection of its own under TAVI_ROOT: the tree includes data/tree but not
// data/tree/excluded, and folder set 1 holds data/set. The watcher is never started: tests
// queue its batches themselves.
class ScanCacheUpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = root_.path() + "/data";
        config_ = Configuration::configuration(kServiceName, std::nullopt);
        ASSERT_TRUE(config_);
        config_->backupFilesystem().setNodeAtPath(data_ + "/tree", kSelectionStateIncluded);
        config_->backupFilesystem().setNodeAtPath(data_ + "/tree/excluded",
                                                  kSelectionStateExcluded);
        config_->backupSets().push_back(std::make_shared<FilesystemBackupSet>(
            1, "set", std::vector<std::string>{data_ + "/set"}, true));
        ASSERT_TRUE(config_->save());
        // Opened first: a catalogue that no full scan filled asks for one as it opens.
        ASSERT_NE(config_->scanCache(), nullptr);
        config_->setNeedFullScan(false);
    }

    void TearDown() override { updater_.reset(); }

    void startUpdater() { startUpdater(*defaultWatcher()); }

    void startUpdater(WatcherService& watcher) {
        updater_ = std::make_unique<ScanCacheUpdater>(watcher, lock_, [] {
            auto configuration = Configuration::configuration(kServiceName, std::nullopt);
            for (const auto& set : configuration->backupSets()) {
                if (auto* query = dynamic_cast<SpotlightBackupSet*>(set.get())) {
                    query->setBatchingParameters({{1000, 0.05}, {1000, 0.05}, {1000, 0.05}});
                }
            }
            return configuration;
        });
        updater_->start();
    }

    WatcherService* defaultWatcher() {
        if (!watcher_) watcher_ = std::make_unique<WatcherService>();
        return watcher_.get();
    }

    std::set<std::string> catalogued() {
        const auto paths = config_->scanCache()->enumeratorForFilesUnderPath(root_.path());
        return {paths.begin(), paths.end()};
    }

    bool isCatalogued(const std::string& path) { return catalogued().count(path) > 0; }

    std::set<std::string> filesOfSet(int32_t ident) {
        std::set<std::string> files;
        auto rows = config_->scanCache()->filesForSet(ident);
        while (rows.nextRow()) files.insert(rows.stringForIndex(0).value_or(""));
        return files;
    }

    // Makes writes of rows named `name` to `table` fail.
    void poison(const std::string& table, const std::string& condition) {
        SQLiteDatabase cache;
        cache.open(config_->scanCache()->dbPath());
        cache.executeUpdate("CREATE TRIGGER poison BEFORE INSERT ON " + table + " WHEN " +
                            condition + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }

    ScopedTaviRoot root_;
    std::string data_;
    std::unique_ptr<Configuration> config_;
    ScanCacheLock lock_;
    std::unique_ptr<WatcherService> watcher_;
    std::unique_ptr<ScanCacheUpdater> updater_;
};

TEST_F(ScanCacheUpdaterTest, AppliesTheWatchersChangesAndPointsItAtTheSelection) {
    startUpdater();
    EXPECT_TRUE(eventually([&] {
        return watcher_->include() == std::vector<std::string>{data_ + "/tree", data_ + "/set"};
    }));
    watcher_->queueBatch({event(kFileSystemEventCreated, data_ + "/tree/a")});
    watcher_->queueBatch({event(kFileSystemEventCreated, data_ + "/tree/excluded/b"),
                          event(kFileSystemEventCreated, data_ + "/set/c"),
                          event(kFileSystemEventCreated, root_.path() + "/elsewhere/d")});
    ASSERT_TRUE(eventually([&] { return isCatalogued(data_ + "/set/c"); }));
    EXPECT_EQ(catalogued(), (std::set<std::string>{data_ + "/tree/a", data_ + "/set/c"}));
    EXPECT_EQ(filesOfSet(1), std::set<std::string>{data_ + "/set/c"});

    watcher_->queueBatch({event(kFileSystemEventRenamed, data_ + "/tree/a",
                                data_ + "/tree/excluded/a")});
    EXPECT_TRUE(eventually([&] { return !isCatalogued(data_ + "/tree/a"); }));
    EXPECT_FALSE(config_->needFullScan());
}

TEST_F(ScanCacheUpdaterTest, ChangesWaitForTheCacheLockAndFollowItsRelease) {
    lock_.lock();
    startUpdater();
    watcher_->queueBatch({event(kFileSystemEventCreated, data_ + "/tree/a")});
    // Taken from the watcher, now waiting for the lock.
    ASSERT_TRUE(eventually([&] { return watcher_->queuedEventCount() == 0; }));
    EXPECT_TRUE(catalogued().empty());
    lock_.unlock();
    EXPECT_TRUE(eventually([&] { return isCatalogued(data_ + "/tree/a"); }));
}

TEST_F(ScanCacheUpdaterTest, ARestartWhileWaitingForTheLockLeavesOneUpdaterAndLosesNothing) {
    StderrCapture log(root_ / "log");
    lock_.lock();
    startUpdater();
    watcher_->queueBatch({event(kFileSystemEventCreated, data_ + "/tree/a")});
    ASSERT_TRUE(eventually([&] { return watcher_->queuedEventCount() == 0; }));

    updater_->stop();
    EXPECT_FALSE(updater_->running());
    EXPECT_EQ(threadsNamed("updater"), 0u);
    // Handed back for the next session.
    EXPECT_EQ(watcher_->queuedEventCount(), 1u);

    updater_->start();
    ASSERT_TRUE(eventually([&] { return watcher_->queuedEventCount() == 0; }));
    EXPECT_EQ(threadsNamed("updater"), 1u);
    lock_.unlock();
    EXPECT_TRUE(eventually([&] { return isCatalogued(data_ + "/tree/a"); }));
    updater_->stop();
    EXPECT_EQ(log.text().find("Did not end"), std::string::npos);
}

// Whatever was catalogued below a folder that leaves goes with it, not only the folder's name.
TEST_F(ScanCacheUpdaterTest, AFolderMovedAwayTakesItsCataloguedFilesAlong) {
    ScanCache& cache = *config_->scanCache();
    for (const char* file : {"/tree/album/a", "/tree/album/sub/b", "/tree/albums/c", "/set/d"}) {
        ASSERT_TRUE(cache.addFoundFileFromChurn(data_ + file, 1, nullptr));
    }
    startUpdater();
    watcher_->queueBatch({event(kFileSystemEventRenamed, data_ + "/tree/album",
                                root_.path() + "/elsewhere/album", true)});
    ASSERT_TRUE(eventually([&] { return !isCatalogued(data_ + "/tree/album/a"); }));
    EXPECT_EQ(catalogued(), (std::set<std::string>{data_ + "/tree/albums/c", data_ + "/set/d"}));

    // A folder above the selection: nothing that was below it stays.
    watcher_->queueBatch({event(kFileSystemEventRenamed, data_, root_.path() + "/old", true)});
    EXPECT_TRUE(eventually([&] { return catalogued().empty(); }));
}

// A session stuck where it cannot be interrupted is left behind; it must not disturb the next
// one when it comes back.
TEST_F(ScanCacheUpdaterTest, ASessionLeftBehindDoesNotDisturbTheNextOne) {
    StderrCapture log(root_ / "log");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> stuck;
    std::atomic<int> calls = 0;
    WatcherService& watcher = *defaultWatcher();
    updater_ = std::make_unique<ScanCacheUpdater>(
        watcher, lock_,
        [&] {
            if (calls++ == 0) {
                stuck.set_value();
                released.wait();
            }
            return Configuration::configuration(kServiceName, std::nullopt);
        },
        ScanCacheUpdater::StopTiming{std::chrono::milliseconds(10), 2, 3});
    updater_->start();
    stuck.get_future().wait();
    updater_->stop();
    EXPECT_NE(log.text().find("seconds, still waiting"), std::string::npos);
    EXPECT_NE(log.text().find("seconds, exiting anyway"), std::string::npos);

    updater_->start();
    watcher.queueBatch({event(kFileSystemEventCreated, data_ + "/tree/a")});
    ASSERT_TRUE(eventually([&] { return isCatalogued(data_ + "/tree/a"); }));
    watcher.configureWithInfo({{"Include", List{"/marker"}}});
    release.set_value();
    // The old session ends without applying anything or pointing the watcher elsewhere.
    EXPECT_TRUE(eventually([&] { return threadsNamed("updater") == 1; }));
    EXPECT_EQ(watcher.include(), std::vector<std::string>{"/marker"});
    watcher.queueBatch({event(kFileSystemEventCreated, data_ + "/tree/b")});
    EXPECT_TRUE(eventually([&] { return isCatalogued(data_ + "/tree/b"); }));
}

// cache.db and its log files removed while the updater (and the fixture's configuration, as the
// service's hold) keep it open: what the watcher reports afterwards must reach the file the next
// run reads, not the one let go of.
class RemovedCatalogueTest : public ScanCacheUpdaterTest {
  protected:
    void removeCatalogueOnceTheUpdaterHoldsIt() {
        startUpdater();
        watcher_->queueBatch({event(kFileSystemEventCreated, data_ + "/tree/before")});
        ASSERT_TRUE(eventually([&] { return isCatalogued(data_ + "/tree/before"); }));
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_ + suffix);
    }

    // Read through whoever holds the file the path names; made only once the file is there,
    // so the updater is the one that makes it.
    bool inCurrentCatalogue(const std::string& path) {
        if (!fs::exists(path_)) return false;
        auto current = Configuration::configuration(kServiceName, std::nullopt);
        return !current->scanCache()->enumeratorForFilesUnderPath(path).empty();
    }

    const std::string path_ = ScanCache::defaultPath().value_or("");
};

// A run opened the new file first and a full scan filled it: the change goes there, and the
// updater's open of the filled file asks for no further scan.
TEST_F(RemovedCatalogueTest, AChangeAfterTheRefillGoesIntoTheNewFile) {
    removeCatalogueOnceTheUpdaterHoldsIt();
    auto run = Configuration::configuration(kServiceName, std::nullopt);
    ASSERT_TRUE(run->needFullScan()) << "the run's open finds the file replaced";
    run->scanCache()->markFilledByFullScan();
    run->setNeedFullScan(false);
    run.reset();

    watcher_->queueBatch({event(kFileSystemEventCreated, data_ + "/tree/after")});
    EXPECT_TRUE(eventually([&] { return inCurrentCatalogue(data_ + "/tree/after"); }));
    EXPECT_FALSE(config_->needFullScan());
}

// No run came between: the updater makes the new file, puts the change there and asks for the
// full scan that fills it, which reads the changed file again.
TEST_F(RemovedCatalogueTest, AChangeBeforeAnyRunGoesIntoTheNewFileAndAFullScanIsAsked) {
    removeCatalogueOnceTheUpdaterHoldsIt();
    watcher_->queueBatch({event(kFileSystemEventCreated, data_ + "/tree/after")});
    EXPECT_TRUE(eventually([&] { return inCurrentCatalogue(data_ + "/tree/after"); }));
    EXPECT_TRUE(config_->needFullScan());
}

class FullScanRequestTest : public ScanCacheUpdaterTest {
  protected:
    void expectFullScanRequested() {
        EXPECT_TRUE(eventually([&] { return config_->needFullScan(); }));
    }
};

TEST_F(FullScanRequestTest, WhenTheWatcherQueueOverflows) {
    WatcherService& watcher = *defaultWatcher();
    // The queue filled by one batch, then one more event: as many events as a hundred
    // thousand batches of one, at a fraction of the updater's work under a sanitizer. Each
    // names a path of its own, since a change of a path whose change still waits is left out.
    const std::string elsewhere = root_.path() + "/elsewhere/";
    std::vector<WatcherEvent> batch;
    batch.reserve(WatcherService::kMaxQueuedEvents);
    for (size_t i = 0; i < WatcherService::kMaxQueuedEvents; ++i) {
        batch.push_back(event(kFileSystemEventCreated, elsewhere + std::to_string(i)));
    }
    watcher.queueBatch(std::move(batch));
    EXPECT_EQ(watcher.queuedEventCount(), WatcherService::kMaxQueuedEvents);
    watcher.queueBatch({event(kFileSystemEventCreated, elsewhere + "one-more")});
    startUpdater();
    expectFullScanRequested();
}

TEST_F(FullScanRequestTest, WhenTheWatcherCannotStart) {
    WatcherService watcher([](const FileSystemEventDevice::Scope&, int* error) {
        *error = 1;
        return std::unique_ptr<FileSystemEventDevice>();
    });
    watcher.start();
    startUpdater(watcher);
    expectFullScanRequested();
    updater_.reset();
}

TEST_F(FullScanRequestTest, WhenChangesCannotBeWritten) {
    poison("files", "NEW.filename = 'poison'");
    WatcherService& watcher = *defaultWatcher();
    watcher.queueBatch({event(kFileSystemEventCreated, data_ + "/tree/fine")});
    watcher.queueBatch({event(kFileSystemEventCreated, data_ + "/tree/poison")});
    startUpdater();
    expectFullScanRequested();
    // What was queued is applied in one transaction: nothing of it stays.
    EXPECT_TRUE(catalogued().empty());
}

TEST_F(FullScanRequestTest, WhenAQuerySetsFilesCannotBeWritten) {
    writeFile(data_ + "/query/one.q", "x");
    config_->backupSets().push_back(std::make_shared<SpotlightBackupSet>(
        3, "query", std::vector<std::string>{data_ + "/query"}, "kMDItemFSName == \"*.q\"", true));
    ASSERT_TRUE(config_->save());
    poison("files_sets", "NEW.set_id = 3");
    startUpdater();
    expectFullScanRequested();
}

// A live content search that cannot read a changed file's text again keeps the file in its set
// and has the next run scan.
TEST_F(FullScanRequestTest, WhenAQuerySetCannotReadAChangedText) {
    const std::string note = data_ + "/query/note.txt";
    writeFile(note, "a needle");
    SwitchedOpenFailure failing(note, EIO, SwitchedOpenFailure::kFileFlags, false);
    QueryHost::Options options;
    options.openFile = failing.opener();
    if (!QueryHost::setSharedOptions(std::move(options))) {
        GTEST_SKIP() << "the process's query host was made by an earlier test";
    }
    config_->backupSets().push_back(std::make_shared<SpotlightBackupSet>(
        3, "notes", std::vector<std::string>{data_ + "/query"}, "kMDItemTextContent == \"needle\"",
        true));
    ASSERT_TRUE(config_->save());
    startUpdater();
    ASSERT_TRUE(eventually([&] { return filesOfSet(3) == std::set<std::string>{note}; }));

    failing.set(true);
    writeFile(note, "a needle, changed");
    expectFullScanRequested();
    EXPECT_EQ(filesOfSet(3), std::set<std::string>{note});
}

TEST_F(ScanCacheUpdaterTest, QuerySetsAreCataloguedAndFollowedLive) {
    writeFile(data_ + "/query/one.q", "x");
    writeFile(data_ + "/query/two.q", "yy");
    writeFile(data_ + "/query/other.txt", "z");
    config_->backupSets().push_back(std::make_shared<SpotlightBackupSet>(
        3, "query", std::vector<std::string>{data_ + "/query"}, "kMDItemFSName == \"*.q\"", true));
    config_->backupSets().push_back(std::make_shared<SpotlightBackupSet>(
        4, "inactive", std::vector<std::string>{data_ + "/query"}, "kMDItemFSName == \"*.txt\"",
        false));
    ASSERT_TRUE(config_->save());
    startUpdater();
    const std::string one = data_ + "/query/one.q";
    const std::string two = data_ + "/query/two.q";
    const std::string three = data_ + "/query/three.q";
    ASSERT_TRUE(eventually([&] { return filesOfSet(3) == std::set<std::string>{one, two}; }));

    writeFile(three, "new");
    fs::remove(one);
    EXPECT_TRUE(eventually([&] { return filesOfSet(3) == std::set<std::string>{two, three}; }));
    EXPECT_TRUE(filesOfSet(4).empty());

    updater_->stop();
    // The process's query host keeps its thread only while it serves queries.
    EXPECT_TRUE(eventually([&] { return threadsNamed("mdquery") == 0u; }));
}

// As the service starts them, the live queries of many sets over a tree of more folders than
// the bound on watches (an eighth of a budget lowered to 64 through the process's query host)
// hold no more watches than the bound, follow the folders past it, and log each set once.
TEST_F(ScanCacheUpdaterTest, QuerySetsOverMoreFoldersThanTheBoundOnWatchesAreFollowed) {
    QueryHost::Options options;
    options.maxUserWatches = [] { return std::optional<uint64_t>(64); };
    options.relistSeconds = 0.1;
    if (!QueryHost::setSharedOptions(std::move(options)))
        GTEST_SKIP() << "an earlier test in this process made the process's query host";
    const std::string tree = data_ + "/query";
    std::vector<std::string> leaves;
    std::set<std::string> files;
    for (int d = 0; d < 4; ++d) {
        for (int e = 0; e < 4; ++e) {
            leaves.push_back(tree + "/d" + std::to_string(d) + "/e" + std::to_string(e));
            files.insert(leaves.back() + "/old.q");
            writeFile(leaves.back() + "/old.q", "x");
        }
    }
    constexpr int kSets = 12;
    for (int i = 0; i < kSets; ++i) {
        config_->backupSets().push_back(std::make_shared<SpotlightBackupSet>(
            10 + i, "Photos " + std::to_string(i), std::vector<std::string>{tree},
            "kMDItemFSName == \"*.q\"", true));
    }
    ASSERT_TRUE(config_->save());
    const int before = inotifyWatchesHeld();
    StderrCapture log(root_.path() + "/log");
    startUpdater();
    for (int i = 0; i < kSets; ++i) ASSERT_TRUE(eventually([&] { return filesOfSet(10 + i) == files; }));
    EXPECT_LE(inotifyWatchesHeld() - before, 8);

    // One in every leaf, so that some lie past the bound wherever it fell.
    for (const auto& leaf : leaves) {
        files.erase(leaf + "/old.q");
        fs::remove(leaf + "/old.q");
        files.insert(leaf + "/new.q");
        writeFile(leaf + "/new.q", "y");
    }
    for (int i = 0; i < kSets; ++i) EXPECT_TRUE(eventually([&] { return filesOfSet(10 + i) == files; }));
    EXPECT_LE(inotifyWatchesHeld() - before, 8);
    updater_->stop();
    const std::string text = readFile(root_.path() + "/log");
    for (int i = 0; i < kSets; ++i) {
        const std::string line = "The folders of backup set Photos " + std::to_string(i) +
                                 " past the bound of 8 inotify watches";
        const size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tavi
