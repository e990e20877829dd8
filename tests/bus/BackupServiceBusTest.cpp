// The service's remote interface on a private system bus, reached through
// BackupServiceClient as the other programs reach it.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bus/BusServiceFixture.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/ThreadUtilities.h"
#include "model/BackupNotifications.h"
#include "model/Configuration.h"
#include "model/PreparedFile.h"
#include "model/SettingsKeys.h"
#include "backup/client/BusMarshalling.h"
#include "platform/bus/BusNames.h"
#include "platform/bus/LogRotationListener.h"
#include "runtime/NotificationCenter.h"
#include "support/StderrCapture.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kRunNotifications{QVRBackupStartedNotification,
                                                 QVRBackupCheckingForUpdateNotification,
                                                 QVRBackupFinishedNotification};

// Run function given to startService: it does no work and ends the run with error code -9. Each
// run then yields started, checking-for-update and finished, and the finished notification carries
// that code.
std::optional<QVRError> cancelledRun(BackupService&) {
    return QVRError::errorForCode(-9);
}

using BackupServiceBusTest = BusServiceFixture;

// The leaving client registers and is destroyed before any run, so the service must drop it on its
// own. The staying client must still get all three notifications, and the departed one none.
TEST_F(BackupServiceBusTest, AClientThatLeftIsDroppedAndTheOthersStillHearEverything) {
    TemporaryFolder folder;
    StderrCapture log(folder / "log");
    // Debug priority lets the service's departure message reach the captured stderr. It is set
    // back to Info before the final check.
    QVRLogSetPriority(QVRLogLevelDebug);
    startService(cancelledRun);
    ReceivedNotifications first, second;
    auto leaving = std::make_unique<BackupServiceClient>();
    leaving->addNotifyObject(first.handlers());
    BackupServiceClient staying;
    staying.addNotifyObject(second.handlers());
    // Destroying the client closes its connection before startBackup, so nothing sent to it
    // afterwards has a receiver.
    leaving.reset();

    ASSERT_TRUE(staying.startBackup());
    // waitFor returns when three notifications are in or the fixture's timeout passes. The size
    // assertion catches the timeout case.
    auto received = second.waitFor(3);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(second.names(), kRunNotifications);
    // The finished notification comes last and carries cancelledRun's error.
    ASSERT_TRUE(received.back().error);
    EXPECT_EQ(received.back().error->code(), -9);
    EXPECT_EQ(first.names(), std::vector<std::string>{}) << "nothing after it left";
    // The service logs the departure from its own thread, so the captured text is polled every 5
    // ms up to kWait rather than read once.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (log.text().find("left the bus") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Restored before the assertion, so a failure does not leave debug logging on for the tests
    // that follow.
    QVRLogSetPriority(QVRLogLevelInfo);
    EXPECT_NE(log.text().find("left the bus"), std::string::npos) << log.text();
}

// The same handlers are registered twice from one client. Two runs must give exactly six names,
// not twelve.
TEST_F(BackupServiceBusTest, AClientRegisteringAgainGetsEachNotificationOnce) {
    startService(cancelledRun);
    ReceivedNotifications received;
    BackupServiceClient client;
    client.addNotifyObject(received.handlers());
    client.addNotifyObject(received.handlers());

    for (int run = 1; run <= 2; ++run) {
        ASSERT_TRUE(client.startBackup());
        // 3 * run is the running total: 3 after the first run, 6 after the second.
        received.waitFor(3 * run);
        // The first run has finished before the loop starts the second one.
        waitForRunEnd();
    }
    std::vector<std::string> twice = kRunNotifications;
    twice.insert(twice.end(), kRunNotifications.begin(), kRunNotifications.end());
    EXPECT_EQ(received.names(), twice);
}

// The needs-restart setting, set before the service starts, makes it ask the first registered
// client to relaunch. The second client gets no request, and the first client's repeated
// registration gets no second one.
TEST_F(BackupServiceBusTest, TheFirstClientAfterAnUpdateIsToldOnceToRelaunch) {
    Configuration::configuration()->setBoolSetting(true, QVRStatusNeedsToRestartForUpdateKey);
    startService(cancelledRun);
    ReceivedNotifications first, second;
    BackupServiceClient firstClient, secondClient;
    firstClient.addNotifyObject(first.handlers());
    secondClient.addNotifyObject(second.handlers());
    firstClient.addNotifyObject(first.handlers());

    // A run's notifications come after any relaunch request, on the same connections.
    ASSERT_TRUE(firstClient.startBackup());
    // Waiting for both clients' run notifications ensures any relaunch request sent earlier on
    // those connections has been handled before restarts() is read.
    first.waitFor(3);
    second.waitFor(3);
    EXPECT_EQ(first.restarts(), 1);
    EXPECT_EQ(second.restarts(), 0);
}

TEST_F(BackupServiceBusTest, SignalsFromAnyoneButTheServiceAreIgnored) {
    startService(cancelledRun);
    ReceivedNotifications received;
    BackupServiceClient client;
    client.addNotifyObject(received.handlers());

    // Another program addresses forged notifications to every connection on the bus.
    auto forger = sdbus::createSystemBusConnection();
    // ListNames returns both well-known and unique names. Only unique names, which begin with ':',
    // are targeted, and the forger's own is skipped.
    auto bus = sdbus::createProxy(*forger, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::vector<std::string> names;
    bus->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
    auto object = sdbus::createObject(*forger, kBackupServiceObjectPath);
    for (const std::string& name : names) {
        // Each other connection, the service's and the client's included, gets one forged finished
        // signal and one forged restart signal.
        if (name[0] != ':' || name == forger->getUniqueName()) continue;
        auto signal = object->createSignal(kBackupServiceInterface, kHandleNotificationSignal);
        // The forged body has the shape of a real notification signal: a name string followed by a
        // dictionary.
        signal << std::string(QVRBackupFinishedNotification) << BusDictionary{};
        signal.setDestination(name);
        object->emitSignal(signal);
        auto restart = object->createSignal(kBackupServiceInterface, kRestartForUpdateSignal);
        restart.setDestination(name);
        object->emitSignal(restart);
    }

    // The service's own notifications arrive after the forged ones.
    ASSERT_TRUE(client.startBackup());
    received.waitFor(3);
    // Had either forged signal been taken, the names would begin with an extra finished
    // notification or restarts would be 1.
    EXPECT_EQ(received.names(), kRunNotifications);
    EXPECT_EQ(received.restarts(), 0);
}

// Each remote method is called through the client, and its effect is read directly from service_
// and the shared Configuration.
TEST_F(BackupServiceBusTest, RemoteMethodsReachTheService) {
    startService(cancelledRun);
    BackupServiceClient client;
    EXPECT_TRUE(client.serviceRunning());
    EXPECT_FALSE(client.backupRunning());
    EXPECT_EQ(client.watchProblem(), service_->watchProblem());
    EXPECT_FALSE(client.cachedLocked());
    // A lock taken on the service side must show through cachedLocked. It is released again before
    // the test goes on.
    service_->cacheLock().lock();
    EXPECT_TRUE(client.cachedLocked());
    service_->cacheLock().unlock();

    // Cleared first, so the true value read afterwards can only come from triggerFullScan.
    Configuration::configuration()->setNeedFullScan(false);
    client.triggerFullScan();
    EXPECT_TRUE(Configuration::configuration()->needFullScan());

    client.setUsername("ann@example.com");
    // A non-ASCII password checks that the string is stored byte for byte after crossing the bus.
    client.setPassword("pässword");
    EXPECT_EQ(Configuration::configuration()->username(), "ann@example.com");
    EXPECT_EQ(Configuration::configuration()->password(), "pässword");

    TemporaryFolder folder;
    // An absolute path becomes the temporary-files setting. A relative one is refused with the
    // invalid-arguments error and a message naming the cause, and nullopt clears the setting.
    client.setTemporaryDirectory(folder.path());
    EXPECT_EQ(Configuration::configuration()->settingForKey(QVRTemporaryFilesDirectoryKey),
              folder.path());
    try {
        client.setTemporaryDirectory("relative");
        ADD_FAILURE() << "a relative folder was taken";
    } catch (const QVRException& e) {
        EXPECT_EQ(e.name(), kInvalidArgsError);
        EXPECT_NE(std::string(e.what()).find("not absolute"), std::string::npos) << e.what();
    }
    client.setTemporaryDirectory(std::nullopt);
    EXPECT_EQ(Configuration::configuration()->settingForKey(QVRTemporaryFilesDirectoryKey),
              std::nullopt);

    // These two are only required to return without throwing.
    client.configDidChange();
    client.rescheduleNextBackup();
    EXPECT_TRUE(client.cancelBackup());
    // cancelBackup must reach the global cancel flag, which the test reads in-process.
    EXPECT_TRUE(globalBackupCancelled);

    // Holding the scan-cache lock or restarting the updater would let a caller freeze the
    // service: neither is on the bus.
    auto connection = sdbus::createSystemBusConnection();
    // A raw proxy calls methods by name without the client. UnknownMethod is the answer expected,
    // showing these names are not registered on the interface.
    auto raw = sdbus::createProxy(*connection, kBackupServiceBusName, kBackupServiceObjectPath);
    for (const char* method : {"LockCache", "UnlockCache", "ReloadConfiguration"}) {
        try {
            raw->callMethod(method).onInterface(kBackupServiceInterface);
            ADD_FAILURE() << method << " answered";
        } catch (const sdbus::Error& e) {
            EXPECT_EQ(e.getName(), "org.freedesktop.DBus.Error.UnknownMethod") << method;
        }
    }
}

// The bus going away ends the registration as the service's leaving does, and no bus thread
// of either side takes the process with it. A daemon that dies at once tells nobody that the
// service's name went.
TEST_F(BackupServiceBusTest, ARegistrationHearsOnceWhenTheBusGoesAway) {
    startService();
    std::mutex mutex;
    std::condition_variable changed;
    int losses = 0;
    {
        BackupServiceClient client;
        // The listener holds a bus connection too, so killing the daemon also checks that its bus
        // thread does not end the process.
        LogRotationListener listener;
        // Only the third handler is given. It counts losses under the mutex and notifies, so the
        // waiting thread cannot miss the change.
        client.addNotifyObject({{}, {}, [&] {
                                    std::lock_guard lock(mutex);
                                    ++losses;
                                    changed.notify_all();
                                }});
        // SIGKILL kills the daemon without any orderly shutdown.
        bus_.stop(SIGKILL);
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, kWait, [&] { return losses > 0; }));
    }
    // Read after the client and listener are destroyed, so a second report during destruction
    // would show here as 2.
    EXPECT_EQ(losses, 1);
}

TEST_F(BackupServiceBusTest, CallsWithoutAServiceFailWithTheBusError) {
    // A two-second call timeout applies because no service is started. The bus's ServiceUnknown
    // error reaches the caller as a QVRException with that name.
    BackupServiceClient client(std::chrono::seconds(2));
    EXPECT_FALSE(client.serviceRunning());
    try {
        client.startBackup();
        ADD_FAILURE() << "a call without a service succeeded";
    } catch (const QVRException& e) {
        EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.ServiceUnknown");
    }
}

TEST_F(BackupServiceBusTest, TheLogRotationReachesOtherProgramsAsASignal) {
    startService();
    LogRotationListener listener;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<const void*> posters;
    // Registered for the rotation notification from any poster; each post is recorded by its
    // object pointer.
    auto token = NotificationCenter::defaultCenter().addObserver(
        QVRLogFileRotatedNotification, nullptr, [&](const Notification& rotated) {
            // Notified under the lock: the test may end, and destroy `changed`, once it is free.
            std::lock_guard lock(mutex);
            posters.push_back(rotated.object);
            changed.notify_all();
        });
    // The rotater's posts and the listener's reposts of the signal, in whichever order the
    // service's signal and this thread's observers reach them.
    auto postsBy = [&](const void* poster) {
        return std::count(posters.begin(), posters.end(), poster);
    };
    // As the service's log rotater posts it.
    NotificationCenter::defaultCenter().post(QVRLogFileRotatedNotification);
    {
        std::unique_lock lock(mutex);
        // Two entries are expected: the direct post and the listener's repost after the signal's
        // round trip.
        EXPECT_TRUE(changed.wait_for(lock, kWait, [&] { return posters.size() >= 2; }));
        EXPECT_EQ(postsBy(nullptr), 1);
        EXPECT_EQ(postsBy(&listener), 1);
    }
    // A repost is not sent out again: the next signal is the next rotation's.
    NotificationCenter::defaultCenter().post(QVRLogFileRotatedNotification);
    {
        std::unique_lock lock(mutex);
        // Exactly two of each after the second post means one signal per rotation. A repost sent
        // out again would add extra entries.
        EXPECT_TRUE(changed.wait_for(lock, kWait, [&] { return posters.size() >= 4; }));
        EXPECT_EQ(postsBy(nullptr), 2);
        EXPECT_EQ(postsBy(&listener), 2);
    }
    // Removed while mutex, changed and posters still exist, since the observer captures them by
    // reference.
    NotificationCenter::defaultCenter().removeObserver(token);
}

// Lets a run go on one step at a time.
class Stepper {
  public:
    // The run's side: arrived at the next step; waits until the test lets it go on.
    void step() {
        // arrived_ counts steps reached and allowed_ counts steps released. Step n returns once
        // goOn has been called n times.
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        // Shares the condition with waitForStep, so one notify_all wakes both the test and the
        // run.
        changed_.wait(lock, [&] { return allowed_ >= arrived_; });
    }
    void waitForStep(int n) {
        std::unique_lock lock(mutex_);
        // An ASSERT in a void helper returns only from the helper, so the calling test goes on
        // after a timeout.
        ASSERT_TRUE(changed_.wait_for(lock, BusServiceFixture::kWait, [&] { return arrived_ >= n; }));
    }
    void goOn() {
        std::lock_guard lock(mutex_);
        // With allowed_ at 1, the first step() returns and the second blocks until the next goOn.
        ++allowed_;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    int allowed_ = 0;
};

TEST_F(BackupServiceBusTest, TheProgressSnapshotFollowsTheRunsPhases) {
    Stepper stepper;
    // The run pauses at three points: after the start, after the scan starts, and in the middle of
    // preparation. The client reads the snapshot at each one.
    startService([&](BackupService&) -> std::optional<QVRError> {
        stepper.step();
        postBackupNotification(QVRBackupScanStartedNotification);
        stepper.step();
        postBackupNotification(QVRBackupBuildBackupSetStartedNotification);
        // The checks below tie 4000, 3 and 5333 to totalBytesToPrepare, totalFilesToSend and
        // totalBytesToSend.
        postBuildBackupSetFinished({10, 5000, 4000, 3, 5333});
        postBackupNotification(QVRBackupPrepareSendThreadsStartedNotification);
        auto record = std::make_shared<PreparedFile>();
        record->filename = "/home/ann/Pictures/cat.jpg";
        postRecordNotification(QVRBackupPrepareFileStartedNotification, record);
        postBackupNotification(QVRBackupBytesPreparedNotification, nullptr, uint64_t{1000});
        stepper.step();
        return std::nullopt;
    });
    BackupServiceClient client;
    // Before any run the service has no snapshot, which reaches the client as nullopt.
    EXPECT_EQ(client.backupStatus(), std::nullopt) << "no run yet";
    ASSERT_TRUE(client.startBackup());

    stepper.waitForStep(1);
    auto started = client.backupStatus();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->statusString(), "Backup started...");
    stepper.goOn();

    stepper.waitForStep(2);
    // value_or gives a default snapshot when none comes back, so a missing one fails the
    // comparison instead of being dereferenced.
    EXPECT_EQ(client.backupStatus().value_or(BackupStatus{}).status, BackupStatus::kScanning);
    stepper.goOn();

    stepper.waitForStep(3);
    auto backingUp = client.backupStatus();
    ASSERT_TRUE(backingUp);
    // The whole snapshot is compared with the service's own, so a field lost in marshalling fails
    // even if the checks below miss it.
    EXPECT_EQ(backingUp, service_->backupStatus()) << "every field crosses the bus";
    EXPECT_EQ(backingUp->status, BackupStatus::kBackingUp);
    EXPECT_EQ(backingUp->totalBytesToPrepare, 4000);
    EXPECT_EQ(backingUp->totalFilesToSend, 3);
    EXPECT_EQ(backingUp->totalBytesToSend, 5333);
    EXPECT_EQ(backingUp->totalBytesPrepared, 1000);
    EXPECT_EQ(backingUp->currentPrepareFile, "/home/ann/Pictures/cat.jpg");
    stepper.goOn();

    waitForRunEnd();
    // After the last goOn the run returns and the service drops its snapshot.
    EXPECT_EQ(client.backupStatus(), std::nullopt) << "dropped when the run ended";
}

// Each notification goes through notificationDictionary and back through clientNotification. Its
// error code and error user info must survive, and the entry whose value is a list is expected to
// be left out.
TEST(BusMarshallingTest, ClientNotificationsKeepTheirErrorAndUserInfo) {
    ClientNotification finished{QVRBackupFinishedNotification,
                                QVRError::errorForCode(10, {{"KorvelServerMessage", "quota"}}),
                                {}};
    ClientNotification update{QVRUpdateAvailableNotification,
                              std::nullopt,
                              {{kUpdateAvailableVersionKey, "1.0.0.0"},
                               {kUpdateAvailableURLKey, "https://example.invalid/tavi.deb"},
                               {kUpdateAvailableRequiredKey, true},
                               {"not sent", Value(List{Value(1)})}}};
    for (const ClientNotification& sent : {finished, update}) {
        // Failures inside the loop are tagged with the notification's name.
        SCOPED_TRACE(sent.name);
        ClientNotification received =
            clientNotification(sent.name, notificationDictionary(sent));
        EXPECT_EQ(received.name, sent.name);
        ASSERT_EQ(received.error.has_value(), sent.error.has_value());
        if (sent.error) {
            EXPECT_EQ(received.error->code(), sent.error->code());
            EXPECT_EQ(received.error->userInfo(), sent.error->userInfo());
        }
        Dict expected = sent.userInfo;
        expected.erase("not sent");
        EXPECT_EQ(received.userInfo, expected);
    }
}

// A bus string takes only UTF-8: a file being prepared whose name is not must neither fail the
// answer nor reach the client as another name.
TEST_F(BackupServiceBusTest, AFileNameThatIsNotUTF8CrossesTheBusWithEveryByte) {
    Stepper stepper;
    startService([&](BackupService&) -> std::optional<QVRError> {
        postBackupNotification(QVRBackupPrepareSendThreadsStartedNotification);
        auto record = std::make_shared<PreparedFile>();
        // The last byte makes the name invalid UTF-8, which a plain bus string cannot carry.
        record->filename = "/home/ann/caf\xE9";
        postRecordNotification(QVRBackupPrepareFileStartedNotification, record);
        // The run holds here, so the status is read while this file is the current one.
        stepper.step();
        return std::nullopt;
    });
    BackupServiceClient client;
    ASSERT_TRUE(client.startBackup());
    stepper.waitForStep(1);
    std::optional<BackupStatus> status;
    // A reply that failed on the name would throw here.
    EXPECT_NO_THROW(status = client.backupStatus());
    ASSERT_TRUE(status);
    // Byte equality shows that no replacement character took the last byte's place.
    EXPECT_EQ(status->currentPrepareFile, "/home/ann/caf\xE9");
    stepper.goOn();
    waitForRunEnd();
}

// Every field gets a distinct value, including a count above 32 bits, a negative count and
// fractional rates. A swapped, truncated or rounded field then fails the round trip.
TEST(BusMarshallingTest, AProgressSnapshotKeepsEveryField) {
    BackupStatus status;
    status.status = BackupStatus::kBackingUp;
    status.sendStatus = BackupStatus::kWaitingForAcks;
    status.currentPrepareFile = "/home/ann/a.txt";
    status.totalFilesToPrepare = 11;
    status.totalFilesPrepared = 12;
    status.totalBytesToPrepare = 1LL << 40;
    status.totalBytesPrepared = 14;
    status.prepareBytesPerSecond = 15.5f;
    status.currentSendFile = "/home/ann/b.txt";
    status.totalFilesToSend = 16;
    status.totalFilesSent = 17;
    status.totalBytesToSend = 18;
    status.totalBytesSent = -19;
    status.sendBytesPerSecond = 20.25f;
    status.totalBytesPerSecond = 21.75f;
    EXPECT_EQ(backupStatus(busBackupStatus(status)), status);

    BackupStatus noFiles;
    // A snapshot with only its phase set checks that empty names and zero counts survive.
    noFiles.status = BackupStatus::kScanning;
    EXPECT_EQ(backupStatus(busBackupStatus(noFiles)), noFiles);

    // Names that are not UTF-8 keep every byte, so that none shows as another (a real U+FFFD).
    BackupStatus rawNames;
    rawNames.currentPrepareFile = "/home/ann/\xFF.txt";
    // The explicit length keeps the embedded NUL bytes, where a char-pointer constructor would
    // stop at the first one.
    rawNames.currentSendFile = std::string("/home/ann/caf\xE9\0", 16);
    EXPECT_EQ(backupStatus(busBackupStatus(rawNames)), rawNames);
}

}  // namespace
}  // namespace tavi
