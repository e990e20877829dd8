// The backup service in this process, without a bus: a recording remote interface stands in
// for the clients, and an injected run body stands in for the run where a test must hold it.

#include "backup/BackupService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "backup/BackupSchedule.h"
#include "backup/RecordingClients.h"
#include "foundation/ThreadUtilities.h"
#include "model/BackupFilesystem.h"
#include "model/BackupNotifications.h"
#include "model/Configuration.h"
#include "model/HistoryStore.h"
#include "model/Manifest.h"
#include "model/SQLiteManifest.h"
#include "model/ScanCache.h"
#include "model/SelectionState.h"
#include "model/SettingsKeys.h"
#include "runtime/NotificationCenter.h"
#include "support/BackupServiceProcess.h"
#include "support/DescriptorsUsedUp.h"
#include "support/Eventually.h"
#include "support/StderrCapture.h"
#include "support/TestFiles.h"
#include "support/TextSearch.h"
#include "support/ThreadNames.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;

// This is the upper bound on every wait and poll in these tests; a wait that runs out leaves the
// assertions after it to fail.
constexpr auto kWait = 30s;

// Holds an injected run until the test lets it go.
class RunGate {
  public:
    // Counts the entry and wakes waitUntilEntered, then blocks until open() and hands back the
    // result the run body should give. Once opened the gate stays open, so later runs pass
    // straight through.
    std::optional<QVRError> pass(std::optional<QVRError> result) {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        return result;
    }
    // Waits for at least runs entries. On timeout the ASSERT records the failure and returns from
    // this helper only, not from the test.
    void waitUntilEntered(int runs = 1) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, kWait, [&] { return entered_ >= runs; }));
    }
    // The flag is set under the lock so a waiting run cannot miss it; then every held run is
    // woken.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Read under the lock because runs update the count from their own thread.
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

class BackupServiceTest : public testing::Test {
  protected:
    // Each test starts with the global cancel flag down and a deployment file under its private
    // root. The error link format and the manifest starting hash are read from that file.
    void SetUp() override {
        globalBackupCancelled = false;
        BackupServiceProcess::writeDeploymentFile(root_.path());
    }
    // Tests that stop and reset service_ themselves leave nothing to do here; any other service
    // must stop cleanly.
    void TearDown() override {
        if (service_) {
            EXPECT_TRUE(service_->stopService());
        }
        service_.reset();
        globalBackupCancelled = false;
    }

    // Answers a new Configuration on each call, read from the current private root.
    std::unique_ptr<Configuration> configuration() { return Configuration::configuration(); }
    // A folder of the selection, so that the watcher watches that folder and not the disk.
    std::string selectFolder() {
        // The folder is marked included and saved before the service starts, so the watcher
        // watches only it.
        const std::string folder = root_ / "home/ann";
        std::filesystem::create_directories(folder);
        auto config = configuration();
        config->backupFilesystem().setNodeAtPath(folder, kSelectionStateIncluded);
        EXPECT_TRUE(config->save());
        return folder;
    }

    // Without the file-system watcher unless asked: most tests are about other things.
    void start(BackupService::Options options = {}, bool watchFileSystem = false) {
        // The tests read the service's lines from captured stderr, so no log file is used.
        options.useLogFile = false;
        options.watchFileSystem = watchFileSystem;
        // Every remote interface the service makes records into the one shared log; the shared_ptr
        // keeps that log alive while any interface holds it.
        options.remoteInterface = [log = clients_](BackupService&) {
            return std::make_unique<RecordingClients>(log);
        };
        service_ = std::make_unique<BackupService>(std::move(options));
        service_->startService();
    }
    void startHeldBy(RunGate& gate, std::optional<QVRError> result = std::nullopt) {
        BackupService::Options options;
        // The gate is captured by reference, so it must outlive every run of the service.
        options.run = [&gate, result](BackupService&) { return gate.pass(result); };
        start(std::move(options));
    }

    std::vector<ClientNotification> waitForNotifications(size_t count) {
        // Waits up to kWait, then copies whatever has arrived, so callers still check the list. A
        // count of 0 answers at once with the current list.
        std::unique_lock lock(clients_->mutex);
        clients_->changed.wait_for(lock, kWait, [&] { return clients_->received.size() >= count; });
        return clients_->received;
    }
    static std::vector<std::string> names(const std::vector<ClientNotification>& notifications) {
        std::vector<std::string> out;
        for (const auto& n : notifications) out.push_back(n.name);
        return out;
    }
    // Runs `call` on the service thread and waits for it.
    void onServiceThread(std::function<void()> call) {
        // Queues call and sends the performing notification, which RecordingClients handles on the
        // service thread by running the queued calls. Waiting on the promise keeps call's locals
        // alive and makes this a barrier behind all work queued on the service thread before it.
        std::promise<void> done;
        {
            std::lock_guard lock(clients_->mutex);
            clients_->calls.push_back([&] {
                call();
                done.set_value();
            });
        }
        service_->sendNotificationToClients({RecordingClients::kPerformingNotification, {}, {}});
        done.get_future().wait();
    }
    static void waitForText(const StderrCapture& log, const std::string& text) {
        // Polls every 5 ms and returns quietly on timeout, leaving the caller's checks of the log
        // to fail.
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (log.text().find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
    }

    void waitForRunEnd() {
        // Polls until backupRunning turns false, and fails the test if kWait runs out first.
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (service_->backupRunning() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(service_->backupRunning());
    }

    // Declared first so it is destroyed last, after service_ and the recording log.
    ScopedTaviRoot root_;
    std::shared_ptr<RecordingClients::Log> clients_ = std::make_shared<RecordingClients::Log>();
    std::unique_ptr<BackupService> service_;
};

// The notifications clients get for every run, in this order; the finished one carries the run's
// error, if any.
const std::vector<std::string> kRunNotifications{QVRBackupStartedNotification,
                                                 QVRBackupCheckingForUpdateNotification,
                                                 QVRBackupFinishedNotification};

TEST_F(BackupServiceTest, EveryRunEndsWithItsErrorAnnouncedRecordedAndReleased) {
    struct Case {
        const char* label;
        BackupService::RunBody run;
        std::optional<int64_t> code;
        // The message the failure keeps, where the run gave one of its own.
        const char* message = nullptr;
    };
    // Both a thrown exception and a failure carrying only a message are expected to end with code
    // -17.
    const std::vector<Case> cases{
        {"success", [](BackupService&) { return std::optional<QVRError>(); }, std::nullopt},
        {"failure", [](BackupService&) { return std::optional(QVRError::errorForCode(10)); }, 10},
        {"exception",
         [](BackupService&) -> std::optional<QVRError> { throw std::runtime_error("boom"); }, -17},
        // A run that could not look fails with where and why alone: still a failure.
        {"failure with its message only",
         [](BackupService&) {
             return std::optional(QVRError::errorWithMessage("Could not read /data: I/O error"));
         },
         -17, "Could not read /data: I/O error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own root, so the history holds only this case's entry and count() is
        // 1.
        ScopedTaviRoot caseRoot;
        BackupServiceProcess::writeDeploymentFile(caseRoot.path());
        // No service is running between cases, so nothing races with the clearing of the shared
        // list.
        clients_->received.clear();
        auto local = std::make_shared<std::vector<std::string>>();
        // Observes every name on the default center and keeps those starting with QVRBackup, to
        // compare with what the clients received.
        auto token = NotificationCenter::defaultCenter().addObserver(
            "", nullptr, [local](const Notification& n) {
                if (n.name.find("QVRBackup") == 0) local->push_back(n.name);
            });
        // Taken before the start, so the last backup time the run records must be at or after it.
        auto before = std::chrono::system_clock::now();
        BackupService::Options options;
        options.run = c.run;
        start(std::move(options));
        ASSERT_TRUE(service_->startBackup());
        auto received = waitForNotifications(3);
        waitForRunEnd();
        // The service is stopped before the observer is removed and the history is read, so the
        // run has written everything by then.
        ASSERT_TRUE(service_->stopService());
        NotificationCenter::defaultCenter().removeObserver(token);

        EXPECT_EQ(names(received), kRunNotifications);
        ASSERT_EQ(received.back().error.has_value(), c.code.has_value());
        if (c.code) {
            EXPECT_EQ(received.back().error->code(), *c.code);
        }
        if (c.message) {
            EXPECT_EQ(received.back().error->message(), c.message);
        }
        EXPECT_EQ(*local, kRunNotifications) << "posted locally in the same order";
        auto history = HistoryStore::open();
        ASSERT_EQ(history->count(), 1);
        auto entry = history->lastEntry();
        // The history keeps the code as uint32_t: -17 is stored as 4294967279, and a success as 0.
        EXPECT_EQ(entry->result(), static_cast<uint32_t>(c.code.value_or(0)));
        // The error link's format comes from the deployment file.
        EXPECT_EQ(entry->attributedStatusString().link.has_value(), c.code.has_value());
        if (c.code) {
            EXPECT_EQ(entry->attributedStatusString().link->rfind(
                          "https://r1234.tavi.client.tavi.test/errors/", 0),
                      0u);
        }
        EXPECT_GE(service_->lastBackupTime(), before);
        // Reset inside the loop so each service ends before its caseRoot goes out of scope,
        // leaving TearDown nothing to stop.
        service_.reset();
    }
}

// Descriptors run out as the run begins: its thread's run loop is made without its wake
// descriptor, and the run fails with the reason in the log and its result in the history; the
// service goes on serving, and the next run, with descriptors free again, succeeds.
TEST_F(BackupServiceTest, ARunOutOfDescriptorsFailsWithItsReasonAndTheNextOneSucceeds) {
    if (DescriptorsUsedUp::hindersTheSanitizers()) {
        GTEST_SKIP() << "the sanitizers need descriptors of their own";
    }
    TemporaryFolder folder;
    StderrCapture log(folder / "log");
    // Ahead of the service's own observers: the first run's loop is made by one of them, on the
    // run's thread, which holds a table of its own so that the service's other threads cannot
    // free a slot in it.
    std::unique_ptr<DescriptorsUsedUp> used;
    auto& center = NotificationCenter::defaultCenter();
    // used stays set after the first run, so only that run's start exhausts the descriptors; the
    // second run begins with descriptors free.
    auto exhaust = center.addObserver(QVRBackupStartedNotification, nullptr, [&](const Notification&) {
        if (!used) {
            used = std::make_unique<DescriptorsUsedUp>(64, DescriptorsUsedUp::Table::ThisThread);
        }
    });
    // Frees the descriptors at the update check of either run.
    auto release = center.addObserver(QVRBackupCheckingForUpdateNotification, nullptr,
                                      [&](const Notification&) { used->release(); });
    BackupService::Options options;
    options.run = [](BackupService&) { return std::optional<QVRError>(); };
    start(std::move(options));

    ASSERT_TRUE(service_->startBackup());
    // Waits for the first run's three notifications before the second start, which must be
    // accepted.
    waitForNotifications(3);
    waitForRunEnd();
    ASSERT_TRUE(service_->startBackup());
    auto received = waitForNotifications(6);
    waitForRunEnd();
    center.removeObserver(exhaust);
    center.removeObserver(release);

    // Two runs of three notifications each: index 2 is the first run's finish and index 5 the
    // second's.
    ASSERT_EQ(received.size(), 6u);
    ASSERT_TRUE(received[2].error.has_value());
    EXPECT_EQ(received[2].error->code(), -17);
    EXPECT_FALSE(received[5].error.has_value());
    // The reason must be logged exactly once, for the first run only.
    EXPECT_EQ(occurrences(log.text(), "Backup failed: eventfd: Too many open files"), 1u)
        << log.text();
    auto history = HistoryStore::open();
    std::multiset<uint32_t> results;
    for (const auto& entry : history->allEntries()) results.insert(entry->result());
    // One failed and one successful entry in either order, with the success as the newest entry.
    EXPECT_EQ(results, (std::multiset<uint32_t>{0, static_cast<uint32_t>(-17)}));
    EXPECT_EQ(history->lastEntry()->result(), 0u);
}

TEST_F(BackupServiceTest, ARunThatTheUpdateCheckStopsLeavesNoHistoryEntry) {
    BackupService::Options options;
    bool ran = false;
    options.run = [&](BackupService&) {
        ran = true;
        return std::optional<QVRError>();
    };
    // An update check that answers false ends the run before its body. The clients still hear all
    // three notifications, but the history gets no entry.
    options.checkForUpdate = [] { return false; };
    auto before = std::chrono::system_clock::now();
    start(std::move(options));
    ASSERT_TRUE(service_->startBackup());
    EXPECT_EQ(names(waitForNotifications(3)), kRunNotifications);
    waitForRunEnd();
    EXPECT_FALSE(ran);
    EXPECT_EQ(HistoryStore::open()->count(), 0);
    EXPECT_GE(service_->lastBackupTime(), before) << "the last backup time still moves";
}

TEST_F(BackupServiceTest, ASecondStartWhileARunIsClaimedIsRefusedAndSaysWhy) {
    RunGate gate;
    startHeldBy(gate);
    TemporaryFolder folder;
    {
        StderrCapture log(folder / "log");
        ASSERT_TRUE(service_->startBackup());
        // The run is claimed as soon as startBackup returns, before its body enters the gate, so
        // starts both before and after that entry are refused and log the reason.
        EXPECT_TRUE(service_->backupRunning());
        EXPECT_FALSE(service_->startBackup());
        gate.waitUntilEntered();
        EXPECT_FALSE(service_->startBackup());
        EXPECT_EQ(occurrences(log.text(), "Backup already running"), 2u) << log.text();
    }
    gate.open();
    waitForRunEnd();
    // The refused starts never reached the run body.
    EXPECT_EQ(gate.entered(), 1);
    EXPECT_TRUE(service_->startBackup()) << "the next run may start once the first ended";
    waitForRunEnd();
}

TEST_F(BackupServiceTest, ACancelRightAfterTheStartIsNotLost) {
    RunGate gate;
    BackupService::Options options;
    // The run looks at the flag only once the test has cancelled.
    options.run = [&gate](BackupService&) -> std::optional<QVRError> {
        gate.pass(std::nullopt);
        if (globalBackupCancelled) return QVRError::errorForCode(-9);
        return std::nullopt;
    };
    start(std::move(options));
    globalBackupCancelled = true;  // left over from an earlier cancel: the start clears it
    ASSERT_TRUE(service_->startBackup());
    // startBackup clears the stale flag before it returns, so the cancel that follows is the only
    // one in force.
    EXPECT_FALSE(globalBackupCancelled);
    ASSERT_TRUE(service_->cancelBackup());
    gate.open();
    auto received = waitForNotifications(3);
    ASSERT_EQ(names(received), kRunNotifications);
    ASSERT_TRUE(received.back().error);
    EXPECT_EQ(received.back().error->code(), -9);
}

TEST_F(BackupServiceTest, ACancelFromWhoeverSawTheRunClaimedIsNotLost) {
    // Another thread cancels as soon as it sees the run; the run looks at the flag only after
    // that cancel. Repeated, since the start and the cancel race each other freely.
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    std::vector<bool> sawCancel;
    BackupService::Options options;
    options.run = [&](BackupService&) -> std::optional<QVRError> {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return cancelled; });
        sawCancel.push_back(globalBackupCancelled);
        return std::nullopt;
    };
    start(std::move(options));
    constexpr int kRuns = 50;
    for (int run = 0; run < kRuns; ++run) {
        {
            std::lock_guard lock(mutex);
            // Reset under the lock so this round's run waits for this round's cancel.
            cancelled = false;
        }
        // The canceller spins until backupRunning shows the claim, cancels, and only then lets the
        // run read the flag. The run must see true in each of the 50 rounds.
        std::thread canceller([&] {
            while (!service_->backupRunning()) std::this_thread::yield();
            service_->cancelBackup();
            std::lock_guard lock(mutex);
            cancelled = true;
            changed.notify_all();
        });
        ASSERT_TRUE(service_->startBackup());
        // Joined before the next round so no canceller outlives its own run.
        canceller.join();
        waitForRunEnd();
    }
    EXPECT_EQ(sawCancel, std::vector<bool>(kRuns, true));
}

TEST_F(BackupServiceTest, NoStartWhileTheBandwidthInForceIsZero) {
    auto config = configuration();
    // A stored limit of 0 with the always-throttle key at 1 refuses the start outright; 65536 bits
    // per second lets it through.
    config->setThrottleBitsPerSecond(0);
    config->setIntSetting(1, QVRBandwidthThrottleAlwaysKey);
    start();
    EXPECT_FALSE(service_->startBackup());
    EXPECT_FALSE(service_->backupRunning());

    config->setThrottleBitsPerSecond(65536);
    EXPECT_TRUE(service_->startBackup()) << "a limit above 0 only slows the upload";
    waitForRunEnd();
}

TEST_F(BackupServiceTest, TheStopCancelsTheRunAndWaitsForIt) {
    RunGate gate;
    // The held run answers -9 once released. The stop runs on another thread, where it raises the
    // cancel flag and waits; the service reports running until the gate lets the run end.
    startHeldBy(gate, QVRError::errorForCode(-9));
    ASSERT_TRUE(service_->startBackup());
    gate.waitUntilEntered();
    auto stopped = std::async(std::launch::async, [&] { return service_->stopService(); });
    while (!globalBackupCancelled) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(service_->serviceStatus(), BackupService::kStatusRunning) << "still waiting";
    gate.open();
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(service_->serviceStatus(), BackupService::kStatusEnded);
    service_.reset();
}

TEST_F(BackupServiceTest, AStoppingServiceStartsNothing) {
    start();
    // The holding notification keeps the service thread busy in RecordingClients until release.
    // This keeps the stop at kStatusStopRequested long enough to try a start.
    service_->sendNotificationToClients({RecordingClients::kHoldingNotification, {}, {}});
    waitForNotifications(1);
    auto stopped = std::async(std::launch::async, [&] { return service_->stopService(); });
    while (service_->serviceStatus() != BackupService::kStatusStopRequested) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(service_->startBackup());
    EXPECT_FALSE(service_->backupRunning());
    // Frees the service thread so the stop can finish.
    RecordingClients::release(*clients_);
    EXPECT_TRUE(stopped.get());
    service_.reset();
}

TEST_F(BackupServiceTest, AStopGivesUpOnThreadsThatDoNotEndAndTheyStillEndLater) {
    RunGate gate;
    BackupService::Options options;
    // The run is held in the gate and the service thread behind the holding notification, so
    // neither can end. The stop gives up on each, logs both lines and answers false.
    options.run = [&](BackupService&) { return gate.pass(std::nullopt); };
    options.stopWaitStep = 10ms;
    start(std::move(options));
    ASSERT_TRUE(service_->startBackup());
    gate.waitUntilEntered();
    // The service thread is kept busy behind the run's first two notifications.
    service_->sendNotificationToClients({RecordingClients::kHoldingNotification, {}, {}});
    // Three notifications: the run's started and update-check ones, then the holding one.
    waitForNotifications(3);
    TemporaryFolder folder;
    bool stopped;
    {
        StderrCapture log(folder / "log");
        stopped = service_->stopService();
        for (const char* line :
             {"Backup thread did not stop after 0.100000 seconds of waiting, exiting anyway",
              "Backup service thread did not end after 0.100000 seconds of waiting, exiting "
              "anyway"}) {
            EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
        }
    }
    EXPECT_FALSE(stopped);
    RecordingClients::release(*clients_);
    // After release the service thread ends on its own, even though the stop no longer waits for
    // it.
    EXPECT_TRUE(
        eventually([&] { return service_->serviceStatus() == BackupService::kStatusEnded; }, kWait))
        << "the service thread still ends";
    gate.open();
    waitForRunEnd();
    EXPECT_TRUE(service_->stopService()) << "a second stop finds both ended";
    service_.reset();
}

TEST_F(BackupServiceTest, AScheduledStartRunsOnlyWhenTheMachineIsIdleAndTheRunMayStart) {
    struct Case {
        const char* label;
        bool checkIdleAndLoad;
        float load;
        uint32_t limit;
        bool runs;
    };
    // Idle time is 100000 s, above the default 15 minutes, and the default load limit is 30
    // percent, so load 5 counts as idle and 50 as busy. A scheduled date skips the check, so even
    // load 99 runs. A limit of 0 refuses any start.
    const std::vector<Case> cases{
        {"a scheduled date", false, 99, 1048576, true},
        {"an automatic date on an idle machine", true, 5, 1048576, true},
        {"an automatic date on a busy machine", true, 50, 1048576, false},
        {"a limit of zero in force", false, 5, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedTaviRoot caseRoot;
        BackupServiceProcess::writeDeploymentFile(caseRoot.path());
        clients_->received.clear();
        configuration()->setThrottleBitsPerSecond(c.limit);
        BackupService::Options options;
        options.run = [](BackupService&) { return std::optional<QVRError>(); };
        options.cpuLoad = [&] { return c.load; };
        options.secondsIdle = [] { return int64_t{100000}; };
        start(std::move(options));
        // A barrier behind the scheduling the service does as it starts, so the captured log holds
        // only the line this case causes.
        onServiceThread([] {});  // past the start's own scheduling
        TemporaryFolder folder;
        std::string log;
        {
            StderrCapture capture(folder / "log");
            onServiceThread([&] { service_->startScheduledBackup(c.checkIdleAndLoad); });
            // Only a run produces notifications to wait for.
            if (c.runs) waitForNotifications(3);
            waitForRunEnd();
            // The run's end hands the scheduling to the service thread.
            waitForText(capture, "Scheduling backup for ");
            // A barrier after the scheduling line, so any second scheduling would also appear in
            // the captured text.
            onServiceThread([] {});
            log = capture.text();
        }
        // A count of 0 returns the current list without waiting.
        auto heard = names(waitForNotifications(0));
        EXPECT_EQ(std::count(heard.begin(), heard.end(), QVRBackupStartedNotification), c.runs)
            << log;
        EXPECT_EQ(occurrences(log, "Scheduling backup for "), 1u)
            << "the next start is scheduled once, by the refusal or by the run's end\n"
            << log;
        ASSERT_TRUE(service_->stopService());
        service_.reset();
    }
}

TEST_F(BackupServiceTest, TheNextStartCountsFromTheEndOfTheLastRun) {
    // Every 20 days, the last run ten days ago: the next slot lies ten days ahead, which no
    // other starting point gives.
    auto lastEnd = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                            std::chrono::hours(240));
    // lastEnd was floored to whole seconds, matching the integer seconds the row stores, so the
    // time the service reads back equals lastEnd exactly.
    int64_t endSeconds = std::chrono::system_clock::to_time_t(lastEnd);
    HistoryStore::open()->db().executeUpdate(
        "INSERT INTO backups (start_date, end_date, result, files, size, failures) "
        "VALUES (?, ?, 0, 0, 0, 0)",
        {SQLiteValue(endSeconds - 60), SQLiteValue(endSeconds)});
    // An interval of 20 days, counted from an end ten days ago.
    configuration()->setIntSetting(20, QVRSchedulingDailyIntervalKey);

    TemporaryFolder folder;
    StderrCapture log(folder / "log");
    start();
    onServiceThread([] {});  // past the start's own scheduling
    EXPECT_EQ(service_->lastBackupTime(), lastEnd);
    auto config = configuration();
    // The service has stored its time of day by now. This fresh schedule therefore reads the same
    // settings and computes the date the service logged.
    BackupSchedule schedule;
    auto expected = BackupSchedule::nextBackup(schedule.readSettings(*config), lastEnd,
                                               std::chrono::system_clock::now(), false);
    ASSERT_TRUE(expected);
    // Ten days ahead, checked as more than nine to allow for the slot's time of day.
    EXPECT_GT(expected->date, std::chrono::system_clock::now() + std::chrono::hours(24 * 9));
    EXPECT_NE(log.text().find("Scheduling backup for " + BackupSchedule::formatDate(expected->date)),
              std::string::npos)
        << log.text();
}

TEST_F(BackupServiceTest, TheWatcherAndTheUpdaterRunWithTheServiceAndTheUpdaterReloads) {
    TemporaryFolder folder;
    std::string log;
    {
        StderrCapture capture(folder / "log");
        start({}, true);
        // A reload with the reload-watcher flag set must clear the flag and restart the updater.
        configuration()->setBoolSetting(true, QVRReloadWatcherConfigKey);
        onServiceThread([&] { service_->reloadConfiguration(); });
        EXPECT_FALSE(configuration()->boolSettingForKey(QVRReloadWatcherConfigKey, true));
        ASSERT_TRUE(service_->stopService());
        service_.reset();
        log = capture.text();
    }
    // The updater's own lines come from its thread; after the reload's stop it starts again.
    std::vector<std::string> lines{"(service) Starting filesystem watcher",
                                   "(service) Starting scan cache updater",
                                   "(service) Starting backup service", "(updater) Exiting",
                                   "(updater) Starting", "(updater) Exiting", "(watcher) Exiting"};
    // Each line is searched from one past the previous match, so the lines must appear in this
    // order.
    size_t at = 0;
    for (const std::string& line : lines) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in order in\n" << log;
        ++at;
    }
}

TEST_F(BackupServiceTest, WhileTheServiceRunsAChangeReachesTheScanCacheWithoutAScan) {
    const std::string folder = selectFolder();
    auto config = configuration();
    start({}, true);
    // The watcher and updater threads are found by name; the file written next must reach the scan
    // cache with no run started.
    EXPECT_TRUE(
        eventually([] { return threadsNamed("watcher") == 1 && threadsNamed("updater") == 1; }));

    // No run is started: only the watcher's event can put the file into the catalogue. One
    // write is enough: the service watches from the moment it serves.
    const std::string note = folder + "/note.txt";
    writeFile(note, "a note\n");
    EXPECT_TRUE(eventually(
        [&] {
            return config->scanCache()->enumeratorForFilesUnderPath(folder) ==
                   std::vector<std::string>{note};
        },
        kWait));

    ASSERT_TRUE(service_->stopService());
    EXPECT_TRUE(eventually([] { return threadsNamed("watcher") + threadsNamed("updater") == 0; }))
        << "the stop ends both";
    service_.reset();
}

// A client may change a file as soon as the service answers and count on the watch to see it:
// the remote interface is made only once the watcher's device is open. A device that fails to
// open, or that does not open within the bound, still leaves a service that answers, and says
// why it does not watch.
TEST_F(BackupServiceTest, TheServiceAnswersOnlyOnceItsWatchIsInPlaceOrCannotBe) {
    selectFolder();

    // Three kinds of device: one that opens once the opener's wait ends, one that fails with an
    // error code, and one held unopened until the test lets it go.
    enum class Device { OpensAfterAWhile, Fails, DoesNotOpenInTime };
    const struct {
        Device device;
        const char* logged;
    } cases[] = {
        {Device::OpensAfterAWhile, "Configured and watching"},
        {Device::Fails, "Could not open the file-system event device: inotify cannot start"},
        {Device::DoesNotOpenInTime, "The file-system watch is not in place after 0.2 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        std::mutex mutex;
        std::condition_variable changed;
        bool answering = false;
        bool answeredWhileOpening = false;
        bool opened = false;
        bool letGo = false;
        TemporaryFolder logFolder;
        StderrCapture log(logFolder / "log");
        BackupService::Options options;
        options.useLogFile = false;
        // Only the case that must not open in time gets the short 200 ms bound; the others allow
        // kWait.
        options.watchSetUpWait = c.device == Device::DoesNotOpenInTime ? 200ms : kWait;
        // The opener gives the service a second to answer meanwhile: one that answered before
        // its watch was in place does so at once. Past the bound it must answer, however late
        // a loaded machine lets it.
        const auto patience = c.device == Device::DoesNotOpenInTime ? kWait : 1s;
        // Waits up to patience for the service to answer and records whether it did, then signals
        // opened. In the last case it then blocks on letGo, past the service's bound.
        options.watcherDeviceOpener = [&](const FileSystemEventDevice::Scope& scope, int* error) {
            std::unique_lock lock(mutex);
            answeredWhileOpening = changed.wait_for(lock, patience, [&] { return answering; });
            opened = true;
            changed.notify_all();
            if (c.device == Device::DoesNotOpenInTime) {
                changed.wait(lock, [&] { return letGo; });
            }
            lock.unlock();
            // The failing device sets an error code and returns no device; the others open the
            // real one.
            if (c.device == Device::Fails) {
                *error = 13;
                return std::unique_ptr<FileSystemEventDevice>();
            }
            return WatcherService::defaultDeviceOpener()(scope, error);
        };
        // answering marks the moment the service makes its remote interface.
        options.remoteInterface = [&, log = clients_](BackupService&) {
            {
                std::lock_guard lock(mutex);
                answering = true;
            }
            changed.notify_all();
            return std::make_unique<RecordingClients>(log);
        };
        service_ = std::make_unique<BackupService>(std::move(options));
        service_->startService();
        {
            // Past the bound the service may answer before a slow watcher thread opens at all.
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return opened; });
            EXPECT_TRUE(answering);
            // Only when the bound ran out may the service answer while the device is still
            // opening; in the other cases it must stay silent for the whole second.
            EXPECT_EQ(answeredWhileOpening, c.device == Device::DoesNotOpenInTime);
            letGo = true;
        }
        changed.notify_all();
        // Each case must log its own outcome line.
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        ASSERT_TRUE(service_->stopService());
        service_.reset();
    }
}

TEST_F(BackupServiceTest, StartUpTakesTheRestartRequestAndAsksForAFullScan) {
    {
        auto config = configuration();
        // A stored restart request with needFullScan off. Starting must consume the request, ask
        // for a full scan and hold the request for takeRestartForUpdateRequest, which answers true
        // once.
        config->setBoolSetting(true, QVRStatusNeedsToRestartForUpdateKey);
        config->setNeedFullScan(false);
    }
    // Emptied so that starting must load the hash again from the deployment file.
    Manifest::setStartingHash("");
    start();
    auto config = configuration();
    EXPECT_FALSE(config->boolSettingForKey(QVRStatusNeedsToRestartForUpdateKey, true));
    EXPECT_TRUE(config->needFullScan());
    EXPECT_TRUE(service_->takeRestartForUpdateRequest());
    EXPECT_FALSE(service_->takeRestartForUpdateRequest()) << "only once";

    std::string deployment = readFile(root_ / "etc/tavi/deployment.conf");
    // 20 is the length of "manifest_hash_start="; the starting hash is the 40 characters after it.
    auto value = deployment.find("manifest_hash_start=") + 20;
    EXPECT_EQ(Manifest::startingHash(), deployment.substr(value, 40));
}

// Earlier versions kept every user's restore queue in manifest.db; nothing reads it any more,
// so the service's start removes its rows, and only those: the table stays, as do the files.
TEST_F(BackupServiceTest, StartUpRemovesTheEarlierSharedRestoreQueue) {
    {
        // The rows are written before the start, through a manifest closed at the end of the
        // block.
        std::unique_ptr<SQLiteManifest> manifest = SQLiteManifest::defaultManifest();
        ASSERT_NE(manifest, nullptr);
        manifest->db().executeUpdate("INSERT INTO files (filename) VALUES ('/home/ann/a.txt')");
        for (const char* destination : {"/home/ann/r/a.txt", "/home/ann/r/b.txt"}) {
            manifest->db().executeUpdate(
                "INSERT INTO restoring_files (filename, epoch, filesize, destination, owner, "
                "root) VALUES ('/home/ann/a.txt', 0, 1, ?1, 1000, '/home/ann/r')",
                {SQLiteValue(destination)});
        }
    }
    StderrCapture log(root_ / "service.log");
    start();
    std::unique_ptr<SQLiteManifest> manifest = SQLiteManifest::defaultManifest();
    EXPECT_EQ(manifest->db().executeScalar("SELECT count(*) FROM restoring_files"), 0);
    // The files row stays; only the two queue rows go, and their count is logged once.
    EXPECT_EQ(manifest->db().executeScalar("SELECT count(*) FROM files"), 1);
    EXPECT_EQ(occurrences(log.text(), "Removed 2 files of an earlier version's restore queue"), 1u)
        << log.text();
}

TEST_F(BackupServiceTest, TheLastBackupTimeComesFromTheNewestHistoryEntry) {
    // A first service records a run. A second service started afterwards must take its last backup
    // time from that history entry's end date.
    BackupService::Options options;
    options.run = [](BackupService&) { return std::optional<QVRError>(); };
    start(std::move(options));
    ASSERT_TRUE(service_->startBackup());
    waitForRunEnd();
    auto ended = HistoryStore::open()->lastEntry()->endDate();
    ASSERT_TRUE(service_->stopService());
    service_.reset();

    start();
    EXPECT_EQ(service_->lastBackupTime(), ended);
}

TEST_F(BackupServiceTest, TheTemporaryFolderSettingTakesOnlySafeFolders) {
    // An absolute temporary folder is accepted and stored, and a relative path is refused without
    // changing the stored value. nullopt clears the setting.
    start();
    TemporaryFolder safe;
    EXPECT_EQ(service_->setTemporaryDirectory(safe.path()), std::nullopt);
    EXPECT_EQ(configuration()->settingForKey(QVRTemporaryFilesDirectoryKey), safe.path());

    auto refused = service_->setTemporaryDirectory("relative/folder");
    ASSERT_TRUE(refused);
    EXPECT_EQ(configuration()->settingForKey(QVRTemporaryFilesDirectoryKey), safe.path())
        << "a refused folder stores nothing";

    EXPECT_EQ(service_->setTemporaryDirectory(std::nullopt), std::nullopt);
    EXPECT_EQ(configuration()->settingForKey(QVRTemporaryFilesDirectoryKey), std::nullopt);
}

// Signed in, without an encryption type: the run gets as far as its key.
void seedAccountWithoutEncryptionType(Configuration& config) {
    config.setUsername("ann@example.com");
    config.setPassword("secret");
}

TEST_F(BackupServiceTest, ARunScansInFullWhenAskedAndReleasesTheCacheLock) {
    // A requested full scan must run once. Even though the run fails, it must clear needFullScan
    // and leave the cache lock free.
    seedAccountWithoutEncryptionType(*configuration());
    start();
    service_->triggerFullScan();
    // The counter is shared with the observer by value, so it stays valid whenever the observer is
    // called.
    auto scans = std::make_shared<int>(0);
    auto token = NotificationCenter::defaultCenter().addObserver(
        QVRBackupScanStartedNotification, nullptr, [scans](const Notification&) { ++*scans; });
    ASSERT_TRUE(service_->startBackup());
    auto received = waitForNotifications(3);
    waitForRunEnd();
    NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(received.back().error);
    EXPECT_EQ(received.back().error->code(), 0xff000000) << "no encryption type: no key";
    EXPECT_EQ(*scans, 1);
    EXPECT_FALSE(configuration()->needFullScan());
    EXPECT_FALSE(service_->cachedLocked());
}

TEST_F(BackupServiceTest, ARunCancelledWhileWaitingForTheCacheLockEndsWithoutIt) {
    seedAccountWithoutEncryptionType(*configuration());
    start();
    // The test holds the cache lock so the run waits for it. The cancel must end the run with -9
    // without the lock, which the test releases only after the run has ended.
    service_->cacheLock().lock();
    ASSERT_TRUE(service_->startBackup());
    service_->cancelBackup();
    auto received = waitForNotifications(3);
    ASSERT_TRUE(received.back().error);
    EXPECT_EQ(received.back().error->code(), -9);
    waitForRunEnd();
    service_->cacheLock().unlock();
    EXPECT_FALSE(service_->cachedLocked());
}

}  // namespace
}  // namespace tavi
