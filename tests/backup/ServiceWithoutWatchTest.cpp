// The service in this process, with whole runs against tavi-testserver, when its file-system
// watch cannot be opened: nothing tells the catalogue of a change, so each run must look at
// everything, try to watch again, and say why it does not watch.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backup/BackupRunFixture.h"
#include "backup/BackupService.h"
#include "backup/RecordingClients.h"
#include "model/BackupNotifications.h"
#include "model/HistoryEntry.h"
#include "model/HistoryStore.h"
#include "support/Eventually.h"
#include "support/StderrCapture.h"
#include "support/TextSearch.h"

namespace tavi::test {
namespace {

using namespace std::chrono_literals;

constexpr char kNotWatching[] =
    "Not watching the file system (Could not open the file-system event device: inotify cannot "
    "start: ";

class ServiceWithoutWatchTest : public BackupRunFixture {
  protected:
    void SetUp() override {
        BackupRunFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        storeConfiguration();
    }
    void TearDown() override {
        if (service_) {
            EXPECT_TRUE(service_->stopService());
        }
        service_.reset();
        BackupRunFixture::TearDown();
    }

    // The service with a watch that opens only while `watchOpens` is set; otherwise both kinds
    // are refused as a container whose user has used up its inotify instances refuses them.
    void startService() {
        BackupService::Options options;
        options.useLogFile = false;
        options.watchFileSystem = true;
        options.remoteInterface = [log = clients_](BackupService&) {
            return std::make_unique<RecordingClients>(log);
        };
        options.watcherDeviceOpener = [this](const FileSystemEventDevice::Scope& scope,
                                             int* error) {
            ++opens_;
            if (watchOpens_) return WatcherService::defaultDeviceOpener()(scope, error);
            *error = EMFILE;
            return std::unique_ptr<FileSystemEventDevice>();
        };
        service_ = std::make_unique<BackupService>(std::move(options));
        service_->startService();
    }

    // One run to its end: the files it sent, after a successful run.
    uint64_t filesSentByARun() {
        const size_t finished = finishedRuns();
        EXPECT_TRUE(service_->startBackup());
        EXPECT_TRUE(eventually([&] { return finishedRuns() > finished; }, 240s));
        std::shared_ptr<HistoryEntry> entry = HistoryStore::open()->lastEntry();
        EXPECT_EQ(entry->result(), 0u) << log_.text();
        return entry->filesTransferred();
    }
    size_t finishedRuns() {
        std::lock_guard lock(clients_->mutex);
        size_t count = 0;
        for (const auto& notification : clients_->received) {
            count += notification.name == QVRBackupFinishedNotification;
        }
        return count;
    }

    StderrCapture log_{root_ / "service.log"};
    std::shared_ptr<RecordingClients::Log> clients_ = std::make_shared<RecordingClients::Log>();
    std::atomic<int> opens_ = 0;
    std::atomic<bool> watchOpens_ = false;
    std::unique_ptr<BackupService> service_;
};

// A changed, a new and a deleted file, each after the start and each in a run of its own: every
// run tries to watch again, fails, says why and finds the change by looking at everything.
TEST_F(ServiceWithoutWatchTest, EachRunWithoutAWatchTriesAgainAndFindsEveryChange) {
    write("a.txt", "first");
    write("b.txt", "kept");
    startService();
    EXPECT_NE(service_->watchProblem().find("fs.inotify.max_user_instances"), std::string::npos)
        << service_->watchProblem();
    EXPECT_EQ(filesSentByARun(), 2u);

    write("a.txt", "again");
    EXPECT_EQ(filesSentByARun(), 1u) << "the changed file";
    write("c.txt", "new");
    EXPECT_EQ(filesSentByARun(), 1u) << "the new file";
    std::filesystem::remove(source_ + "/b.txt");
    EXPECT_EQ(filesSentByARun(), 0u);
    EXPECT_EQ(occurrences(log_.text(), "Removing 1 files"), 1u) << log_.text();

    EXPECT_EQ(opens_, 5) << "one at the start, one at each run";
    EXPECT_EQ(occurrences(log_.text(), kNotWatching), 4u) << log_.text();
    EXPECT_EQ(occurrences(log_.text(), "Starting full scan"), 4u) << log_.text();
    EXPECT_NE(service_->watchProblem().find("inotify cannot start"), std::string::npos);
}

// The run that opens the watch still looks at everything (what changed before went unseen);
// the runs after it rely on the watch.
TEST_F(ServiceWithoutWatchTest, AWatchThatBecomesAvailableIsOpenedByTheNextRun) {
    write("a.txt", "first");
    startService();
    EXPECT_EQ(filesSentByARun(), 1u);
    EXPECT_FALSE(service_->watchProblem().empty());

    watchOpens_ = true;
    write("a.txt", "again");
    EXPECT_EQ(filesSentByARun(), 1u);
    EXPECT_EQ(service_->watchProblem(), "");
    EXPECT_EQ(occurrences(log_.text(), "Watching the file system again"), 1u) << log_.text();

    EXPECT_EQ(filesSentByARun(), 0u);
    EXPECT_EQ(opens_, 3);
    EXPECT_EQ(occurrences(log_.text(), "this backup looks at every file"), 2u) << log_.text();
}

}  // namespace
}  // namespace tavi::test
