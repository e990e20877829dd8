/*
 * Tests that a BackupWatcher turns backup notifications posted to the default notification center
 * into an optional BackupStatus. The status holds the run's phase, its totals, the files being
 * prepared and sent, and three byte rates. The fixture gives the watcher a FakeClock, so every
 * rate depends only on clock_.advance calls. Most tests call updateRates directly in place of the
 * watcher's timer. Two tests drive a real run loop to see that timer fire and then be cancelled.
 * Each test body runs on a new thread so that the timer lands on a run loop with nothing else
 * queued.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "model/BackupStatus.h"
#include "backup/BackupWatcher.h"
#include "backup/RateCalculatorTestSupport.h"
#include "model/BackupNotifications.h"
#include "runtime/RunLoop.h"

namespace tavi {

// Lets gtest print a BackupStatus in failure messages; gtest finds PrintTo by argument-dependent
// lookup in the type's namespace. Unset file names print as "none".
void PrintTo(const BackupStatus& s, std::ostream* out) {
    auto text = [](const std::optional<std::string>& value) { return value.value_or("none"); };
    *out << "{status " << s.status << ", sendStatus " << s.sendStatus << ", prepare "
         << text(s.currentPrepareFile) << " files " << s.totalFilesPrepared << "/"
         << s.totalFilesToPrepare << " bytes " << s.totalBytesPrepared << "/"
         << s.totalBytesToPrepare << " at " << s.prepareBytesPerSecond << ", send "
         << text(s.currentSendFile) << " files " << s.totalFilesSent << "/" << s.totalFilesToSend
         << " bytes " << s.totalBytesSent << "/" << s.totalBytesToSend << " at "
         << s.sendBytesPerSecond << " and " << s.totalBytesPerSecond << "}";
}

namespace {

using Clock = RunLoop::Clock;

// Passed as the sender of every posted notification; the shown code only passes the pointer on and
// never dereferences it.
const void* const kService = reinterpret_cast<const void*>(0x5e);

// The default argument posts an empty Value for notifications that carry no count.
void post(const char* name, Value payload = {}) {
    postBackupNotification(name, kService, std::move(payload));
}

// Builds the record that file notifications carry; only its filename is set, and that name is what
// the status reports as the current file.
PreparedFilePtr record(const std::string& filename) {
    auto file = std::make_shared<PreparedFile>();
    file->filename = filename;
    return file;
}

// Each test gets a thread, and so a run loop, of its own: the watcher puts
// its rate timer on the loop of the thread that posts the run's start.
template <typename Fn>
void onFreshThread(Fn fn) {
    // Joining before returning keeps the fixture, which the lambda captures, alive for the whole
    // body.
    std::thread(fn).join();
}

TEST(BackupStatusTest, EachPhaseHasItsText) {
    // Codes outside 0..8 (here -1 and 9) give an empty string, and codes 3 and 4 share one text.
    const std::pair<int32_t, const char*> kTexts[] = {
        {-1, ""},
        {0, "Backup started..."},
        {1, "Loading configuration..."},
        {2, "Scanning for files..."},
        {3, "Communicating with servers..."},
        {4, "Communicating with servers..."},
        {5, "Reticulating Splines..."},
        {6, "Backing up files..."},
        {7, "Waiting for verification..."},
        {8, "Backup finishing..."},
        {9, ""},
    };
    for (const auto& [code, text] : kTexts) {
        BackupStatus status;
        status.status = code;
        EXPECT_EQ(status.statusString(), text) << code;
    }
}

class BackupWatcherTest : public ::testing::Test {
  protected:
    // Declared before watcher_ so that it is constructed first, because members are initialised in
    // declaration order and watcher_ takes clock_.function().
    FakeClock clock_;
    BackupWatcher watcher_{NotificationCenter::defaultCenter(), clock_.function()};
};

TEST_F(BackupWatcherTest, ThereIsAStatusOnlyWhileARunGoes) {
    onFreshThread([this] {
        EXPECT_EQ(watcher_.status(), std::nullopt);
        // Handlers outside a run make no status.
        post(QVRBackupScanStartedNotification);
        post(QVRBackupBytesSentNotification, 100);
        EXPECT_EQ(watcher_.status(), std::nullopt);

        post(QVRBackupStartedNotification);
        // A start yields an all-default status, not one holding the bytes posted above.
        EXPECT_EQ(watcher_.status(), BackupStatus{});
        post(QVRBackupFinishedNotification);
        EXPECT_EQ(watcher_.status(), std::nullopt);
    });
}

TEST_F(BackupWatcherTest, PhasesFollowTheRun) {
    struct Run {
        const char* what;
        std::vector<const char*> notifications;
        std::vector<int32_t> phases;
    };
    // Each phase is the status code read right after the matching notification. Some notifications
    // leave the phase unchanged: in the first run, loading the configuration still reads 0 and the
    // hash's end keeps 3.
    const Run kRuns[] = {
        {"without a full scan, with an unchanged manifest",
         {QVRBackupStartedNotification, QVRBackupLoadConfigurationStartedNotification,
          QVRBackupGetManifestHashStartedNotification, QVRBackupGetManifestHashFinishedNotification,
          QVRBackupBuildBackupSetStartedNotification,
          QVRBackupPrepareSendThreadsStartedNotification,
          QVRBackupPrepareSendThreadsFinishedNotification},
         {0, 0, 3, 3, 5, 6, 8}},
        {"with a full scan and a manifest download",
         {QVRBackupStartedNotification, QVRBackupScanStartedNotification,
          QVRBackupScanFinishedNotification, QVRBackupGetManifestHashStartedNotification,
          QVRBackupGetManifestStartedNotification, QVRBackupGetManifestFinishedNotification,
          QVRBackupBuildBackupSetStartedNotification,
          QVRBackupPrepareSendThreadsStartedNotification,
          QVRBackupPrepareSendThreadsFinishedNotification},
         {0, 2, 2, 3, 4, 4, 5, 6, 8}},
    };
    // Both runs share one watcher, so each run is ended with a finished notification before the
    // next one begins from no status.
    onFreshThread([&] {
        for (const Run& run : kRuns) {
            std::vector<int32_t> phases;
            for (const char* name : run.notifications) {
                post(name);
                std::optional<BackupStatus> status = watcher_.status();
                phases.push_back(status ? status->status : -1);
            }
            EXPECT_EQ(phases, run.phases) << run.what;
            post(QVRBackupFinishedNotification);
        }
    });
}

TEST_F(BackupWatcherTest, TotalsAndCurrentFilesFollowThePrepareAndSendNotifications) {
    struct Step {
        const char* what;
        std::function<void()> post;
        std::function<void(BackupStatus&)> change;
    };
    // The changes build on one another, so each expected value is the running total. For example,
    // -1333 takes the bytes to send from 12000 to 10667, and a send of -5000 takes 8000 sent back
    // down to 3000.
    const std::vector<Step> kSteps = {
        {"the records are built",
         [] {
             // The files to send are taken from filesToPrepare (3), not from files (50).
             postBuildBackupSetFinished({.files = 50,
                                         .size = 123456,
                                         .bytesToPrepare = 9000,
                                         .filesToPrepare = 3,
                                         .bytesToSend = 12000});
         },
         [](BackupStatus& s) {
             s.totalBytesToPrepare = 9000;
             s.totalBytesToSend = 12000;
             s.totalFilesToPrepare = 3;
             s.totalFilesToSend = 3;
         }},
        {"a file is being prepared",
         [] { postRecordNotification(QVRBackupPrepareFileStartedNotification, record("/a")); },
         [](BackupStatus& s) { s.currentPrepareFile = "/a"; }},
        {"bytes prepared", [] { post(QVRBackupBytesPreparedNotification, uint64_t{4000}); },
         [](BackupStatus& s) { s.totalBytesPrepared = 4000; }},
        {"a patch is smaller", [] { post(QVRBackupChangeBytesToPrepareNotification, -1000); },
         [](BackupStatus& s) { s.totalBytesToPrepare = 8000; }},
        {"its upload too", [] { post(QVRBackupChangeBytesToSendNotification, -1333); },
         [](BackupStatus& s) { s.totalBytesToSend = 10667; }},
        {"the file is prepared",
         [] { postRecordNotification(QVRBackupPrepareFileFinishedNotification, record("/a")); },
         [](BackupStatus& s) {
             s.currentPrepareFile.reset();
             s.totalFilesPrepared = 1;
         }},
        {"a batch is offered", [] { post(QVRBackupSendPatchListStartedNotification); },
         [](BackupStatus& s) { s.sendStatus = 1; }},
        {"the server has a file", [] { post(QVRBackupFileAlreadyOnServerNotification, 2000); },
         [](BackupStatus& s) { s.totalBytesSent = 2000; }},
        {"a file is being sent",
         [] { postRecordNotification(QVRBackupSendFileStartedNotification, record("/b")); },
         [](BackupStatus& s) {
             s.sendStatus = 2;
             s.currentSendFile = "/b";
         }},
        {"bytes sent", [] { post(QVRBackupBytesSentNotification, int32_t{6000}); },
         [](BackupStatus& s) { s.totalBytesSent = 8000; }},
        {"an upload call failed", [] { post(QVRBackupBytesSentNotification, int32_t{-5000}); },
         [](BackupStatus& s) { s.totalBytesSent = 3000; }},
        {"the file is sent",
         [] { postRecordNotification(QVRBackupSendFileFinishedNotification, record("/b")); },
         [](BackupStatus& s) {
             s.currentSendFile.reset();
             s.totalFilesSent = 1;
         }},
        {"waiting for acknowledgements", [] { post(QVRBackupWaitingForAcksNotification); },
         [](BackupStatus& s) { s.sendStatus = 3; }},
        {"every file is prepared", [] { post(QVRBackupAllFilesPreparedNotification); },
         [](BackupStatus& s) { s.totalBytesPrepared = 8000; }},
        {"every file is sent, though fewer bytes were counted",
         [] { post(QVRBackupAllFilesSentNotification); },
         [](BackupStatus& s) { s.totalBytesSent = 10667; }},
    };
    // After each post, the expected status gets only that step's change, so any field the watcher
    // changes by mistake fails the comparison.
    onFreshThread([&] {
        post(QVRBackupStartedNotification);
        BackupStatus expected;
        for (const Step& step : kSteps) {
            step.post();
            step.change(expected);
            EXPECT_EQ(watcher_.status(), expected) << step.what;
        }
        post(QVRBackupFinishedNotification);
    });
}

TEST_F(BackupWatcherTest, RatesComeFromTheSamplesOverTheirWindows) {
    onFreshThread([this] {
        // Each rate looks back over its own window. Prepare uses the newest 10 s sample: 700/10 =
        // 70. Send uses the newest two samples: (2000+1000)/20 = 150. Total uses all six sent
        // samples: 21000/60 = 350, so the prepared bytes do not add to it.
        post(QVRBackupStartedNotification);
        // Every 10 s: 700 bytes prepared, and 6000, 5000, ... 1000 bytes sent.
        for (int32_t sent = 6000; sent > 0; sent -= 1000) {
            clock_.advance(10);
            post(QVRBackupBytesPreparedNotification, uint64_t{700});
            post(QVRBackupBytesSentNotification, sent);
        }
        watcher_.updateRates();
        std::optional<BackupStatus> status = watcher_.status();
        ASSERT_TRUE(status);
        EXPECT_FLOAT_EQ(status->prepareBytesPerSecond, 700.0f / 10);  // the newest sample
        EXPECT_FLOAT_EQ(status->sendBytesPerSecond, 3000.0f / 20);    // the newest two
        EXPECT_FLOAT_EQ(status->totalBytesPerSecond, 21000.0f / 60);  // all six

        // Without bytes the timer's zero samples bring every rate down to 0.
        for (int i = 0; i < 100; ++i) {
            // Each tick adds a zero sample. After 100 intervals every window holds only zeros.
            clock_.advance(BackupWatcher::kRateInterval);
            watcher_.updateRates();
        }
        status = watcher_.status();
        EXPECT_EQ(status->prepareBytesPerSecond, 0.0f);
        EXPECT_EQ(status->sendBytesPerSecond, 0.0f);
        EXPECT_EQ(status->totalBytesPerSecond, 0.0f);
        post(QVRBackupFinishedNotification);
    });
}

TEST_F(BackupWatcherTest, ANewRunStartsItsRatesAfresh) {
    onFreshThread([this] {
        post(QVRBackupStartedNotification);
        // These bytes belong to the first run. If they were carried into the second run, the rates
        // read after its start would not be 0.
        clock_.advance(1);
        post(QVRBackupBytesPreparedNotification, uint64_t{5000});
        post(QVRBackupBytesSentNotification, 5000);
        post(QVRBackupFinishedNotification);
        clock_.advance(1);
        post(QVRBackupStartedNotification);
        clock_.advance(1);
        watcher_.updateRates();
        std::optional<BackupStatus> status = watcher_.status();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->prepareBytesPerSecond, 0.0f);
        EXPECT_EQ(status->sendBytesPerSecond, 0.0f);
        EXPECT_EQ(status->totalBytesPerSecond, 0.0f);
        post(QVRBackupFinishedNotification);
    });
}

TEST_F(BackupWatcherTest, TheRateTimerRunsOnTheStartingThreadUntilTheRunEnds) {
    onFreshThread([this] {
        auto& loop = RunLoop::current();
        post(QVRBackupStartedNotification);
        clock_.advance(1);
        post(QVRBackupBytesSentNotification, 1000);
        // The deadline uses the real clock because the timer fires on the real run loop. The rate
        // itself uses the fake clock: 1000 bytes over one fake second gives 1000.
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (watcher_.status()->sendBytesPerSecond == 0 && Clock::now() < deadline) {
            // Runs one iteration at a time until the timer has ticked at least once or ten real
            // seconds pass.
            loop.runOnce(deadline);
        }
        EXPECT_FLOAT_EQ(watcher_.status()->sendBytesPerSecond, 1000.0f);
        post(QVRBackupFinishedNotification);
        // With the run over, runOnce is expected to find nothing to do for a full second.
        EXPECT_FALSE(loop.runOnce(Clock::now() + std::chrono::seconds(1)))
            << "the timer still fires";
    });
}

TEST_F(BackupWatcherTest, AnEndPostedFromAnotherThreadStopsTheTimerOnItsOwnThread) {
    std::shared_ptr<RunLoop> runLoop;
    std::thread([&] {
        runLoop = RunLoop::currentShared();
        post(QVRBackupStartedNotification);
        // The end arrives on a different thread from the one that started the run and owns the
        // timer.
        std::thread([] { post(QVRBackupFinishedNotification); }).join();
        // The status is cleared at once on the posting thread, before the starting loop has run
        // anything.
        EXPECT_EQ(watcher_.status(), std::nullopt);
        // The first pass on the starting loop runs the queued cancel. The second pass then finds
        // no timer left.
        EXPECT_TRUE(runLoop->runOnce(Clock::now())) << "the cancel is posted to this loop";
        EXPECT_FALSE(runLoop->runOnce(Clock::now() + std::chrono::seconds(1)))
            << "the timer still fires";
    }).join();
}

TEST_F(BackupWatcherTest, EachRateIsTheRateItsBarMovesAt) {
    // Each step: seconds since the step before it, then what is posted.
    struct Step {
        double seconds;
        std::function<void()> post;
    };
    using Steps = std::vector<Step>;
    // Each helper returns a closure so that steps can be listed before they run; every copies one
    // step times, and join concatenates step lists in order.
    auto bytes = [](const char* name, int64_t count) {
        return [name, count] { post(name, count); };
    };
    auto sent = [&](int64_t count) { return bytes(QVRBackupBytesSentNotification, count); };
    auto prepared = [&](int64_t count) { return bytes(QVRBackupBytesPreparedNotification, count); };
    auto held = [&](int64_t count) {
        return bytes(QVRBackupFileAlreadyOnServerNotification, count);
    };
    auto notice = [](const char* name) { return [name] { post(name); }; };
    // Only the two byte totals are set; the other fields of the build result keep their defaults.
    auto totals = [](uint64_t toPrepare, uint64_t toSend) {
        return [=] {
            postBuildBackupSetFinished({.bytesToPrepare = toPrepare, .bytesToSend = toSend});
        };
    };
    auto every = [](double seconds, int times, const std::function<void()>& step) {
        return Steps(times, Step{seconds, step});
    };
    auto join = [](std::initializer_list<Steps> parts) {
        Steps all;
        for (const Steps& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // Calls updateRates directly as a tick of the rate timer, at whatever time the fake clock
    // shows.
    const auto tick = [this] { watcher_.updateRates(); };
    const Step offer{0, notice(QVRBackupSendPatchListStartedNotification)};
    const Step workersStart{0, notice(QVRBackupPrepareSendThreadsStartedNotification)};
    struct Case {
        const char* what;
        Steps steps;
        float prepareRate;
        float sendRate;
    };
    const Case kCases[] = {
        {"bytes on the wire", join({{offer}, every(1, 5, sent(100000))}), 0, 100000},
        {"a file the server already holds", {offer, {2, held(200000)}}, 0, 100000},
        {"the upload's end fills the bar",
         {{0, totals(0, 300000)},
          offer,
          {1, sent(100000)},
          {1, notice(QVRBackupAllFilesSentNotification)}},
         0,
         300000.0f / 2},
        {"a scan before the upload's first offer",
         {{60, offer.post}, {2, sent(200000)}},
         0,
         100000},
        {"a failed call's bytes taken back, then sent again",
         join({{offer},
               every(1, 30, sent(100000)),
               {{0, sent(-3000000)}},
               every(1, 2, sent(100000))}),
         0, 100000},
        {"a tick seconds after the last report", {offer, {1, sent(100000)}, {3, tick}}, 0, 25000},
        {"a scan before the workers start",
         {{60, workersStart.post}, {2, prepared(200000)}},
         100000,
         0},
        {"the preparing's end fills the bar",
         {{0, totals(300000, 0)},
          workersStart,
          {1, prepared(100000)},
          {1, notice(QVRBackupAllFilesPreparedNotification)}},
         300000.0f / 2,
         0},
    };
    onFreshThread([&] {
        for (const Case& c : kCases) {
            post(QVRBackupStartedNotification);
            for (const Step& step : c.steps) {
                // The clock moves before the post, so a step's seconds are the gap before its
                // notification.
                clock_.advance(step.seconds);
                step.post();
            }
            // The timer's tick that the read follows.
            tick();
            std::optional<BackupStatus> status = watcher_.status();
            ASSERT_TRUE(status);
            EXPECT_FLOAT_EQ(status->prepareBytesPerSecond, c.prepareRate) << c.what;
            EXPECT_FLOAT_EQ(status->sendBytesPerSecond, c.sendRate) << c.what;
            // Ending each case lets the next one start with no samples or totals left over.
            post(QVRBackupFinishedNotification);
        }
    });
}

}  // namespace
}  // namespace tavi
