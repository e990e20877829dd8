// The update check as the backup service's run frame uses it: the service's own hooks, with
// tavi-testserver announcing a package of a newer version and a fake installer launcher.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backup/BackupService.h"
#include "backup/RecordingClients.h"
#include "backup/UpdateCheck.h"
#include "backup/UpdateTestSupport.h"
#include "foundation/ThreadUtilities.h"
#include "foundation/Version.h"
#include "model/BackupNotifications.h"
#include "model/HistoryStore.h"
#include "model/SettingsKeys.h"
#include "runtime/NotificationCenter.h"
#include "support/Eventually.h"

namespace tavi::testing {
namespace {

using namespace std::chrono_literals;

// Bounds how long runOnce waits for the finished notification; when it runs out, runOnce returns
// what was heard so far, and the comparison of names fails instead of hanging.
constexpr auto kWait = 30s;

class ServiceUpdateCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Reset before each test so a cancel set earlier in the process does not end this test's
        // run.
        globalBackupCancelled = false;
        // The package file and the server's --latest-version both say 99.0, so the check finds a
        // newer version to offer or install.
        std::string name = packages / "Tavi-Update_99.0.deb";
        buildPackage(name, kTaviPackageName, kTaviPackageArchitecture, "99.0");
        server = std::make_unique<TestServerProcess>(std::vector<std::string>{
            "--update-file", name, "--latest-version", "99.0"});
        environment.useServer(*server);
        // Records which object posted the installing notification in this process: the first test
        // expects the service, the second expects nullptr.
        localToken = NotificationCenter::defaultCenter().addObserver(
            QVRBackupInstallingUpdateNotification, nullptr,
            [this](const Notification& n) { installingPostedBy = n.object; });
    }
    // The service is stopped and destroyed before updateCheck because its checkForUpdate hook
    // dereferences updateCheck. The observer goes last because its callback captures this.
    void TearDown() override {
        if (service) {
            EXPECT_TRUE(service->stopService());
        }
        service.reset();
        updateCheck.reset();
        NotificationCenter::defaultCenter().removeObserver(localToken);
    }

    // The service as TaviBackup makes it, with a run that only counts itself.
    void start() {
        BackupService::Options options;
        options.useLogFile = false;
        options.watchFileSystem = false;
        // Each RecordingClients made here shares the one Log, so every notification sent to
        // clients collects in `clients` for runOnce to read.
        options.remoteInterface = [log = clients](BackupService&) {
            return std::make_unique<RecordingClients>(log);
        };
        // The run only counts itself and reports no error, so `runs` shows whether the update
        // check let the backup part go ahead.
        options.run = [this](BackupService&) {
            ++runs;
            return std::optional<QVRError>();
        };
        // The lambda reads updateCheck when it is called, so updateCheck may be created after the
        // service, which hooksForService needs. It must exist before startService.
        options.checkForUpdate = [this] { return updateCheck->checkForUpdate(); };
        service = std::make_unique<BackupService>(std::move(options));
        updateCheck =
            std::make_unique<UpdateCheck>(UpdateCheck::hooksForService(*service, launcher));
        service->startService();
    }

    // Starts a run and waits until the clients heard that it finished; what they heard.
    std::vector<ClientNotification> runOnce() {
        // The clients hear of the end before the run lets go of its claim.
        EXPECT_TRUE(eventually([&] { return !service->backupRunning(); }));
        {
            // Cleared under the mutex so the wait below cannot match an earlier run's finished
            // notification.
            std::lock_guard lock(clients->mutex);
            clients->received.clear();
        }
        EXPECT_TRUE(service->startBackup());
        std::unique_lock lock(clients->mutex);
        // The predicate holds once the newest notification is the finished one. The timeout's
        // result is not checked; the caller's comparison catches a run that never finished.
        clients->changed.wait_for(lock, kWait, [&] {
            return !clients->received.empty() &&
                   clients->received.back().name == QVRBackupFinishedNotification;
        });
        return clients->received;
    }
    static std::vector<std::string> names(const std::vector<ClientNotification>& notifications) {
        std::vector<std::string> out;
        for (const auto& n : notifications) out.push_back(n.name);
        return out;
    }

    UpdateEnvironment environment;
    TemporaryFolder packages;
    std::unique_ptr<TestServerProcess> server;
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>(0, true);
    std::shared_ptr<RecordingClients::Log> clients = std::make_shared<RecordingClients::Log>();
    std::unique_ptr<BackupService> service;
    std::unique_ptr<UpdateCheck> updateCheck;
    int runs = 0;
    uint64_t localToken = 0;
    const void* installingPostedBy = nullptr;
};

TEST_F(ServiceUpdateCheckTest, ASilentInstallReplacesTheBackupAndStillEndsTheRun) {
    environment.configuration()->setBoolSetting(true, QVRSilentyInstallUpdatesKey);
    auto before = std::chrono::system_clock::now();
    start();
    auto received = runOnce();
    EXPECT_EQ(names(received),
              (std::vector<std::string>{QVRBackupStartedNotification,
                                        QVRBackupCheckingForUpdateNotification,
                                        QVRBackupInstallingUpdateNotification,
                                        QVRBackupFinishedNotification}));
    EXPECT_FALSE(received.back().error);
    EXPECT_EQ(installingPostedBy, service.get()) << "posted locally by the service too";
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(HistoryStore::open()->count(), 0);
    // `before` is taken before start, so a later lastBackupTime shows that the run ending in an
    // install still counts as a backup.
    EXPECT_GE(service->lastBackupTime(), before);
    EXPECT_TRUE(
        environment.configuration()->boolSettingForKey(QVRStatusNeedsToRestartForUpdateKey));

    // The launch is awaited, not assumed done by the time the finished notification arrives.
    launcher->waitForRun();
    auto run = launcher->runs()[0];
    // dpkg -i -- and the package path last; the path is not compared because it is where the
    // download was put.
    ASSERT_EQ(run.arguments.size(), 4u);
    EXPECT_EQ(run.arguments[0], "/usr/bin/dpkg");
    EXPECT_EQ((std::vector<std::string>{run.arguments[1], run.arguments[2]}),
              (std::vector<std::string>{"-i", "--"}));
    // The stop ends the installation's wait, as the installed package's restart would.
}

TEST_F(ServiceUpdateCheckTest, ARequiredUpdateOfferedBeforeIsOfferedAgainAndBlocksTheBackup) {
    // The fault makes the server mark 99.0 as required; the version was already offered, yet it is
    // offered again and the run stops before the backup part.
    server->setFaults("upgrade-required");
    environment.configuration()->setOfferedToUpdateVersion("99.0", true);
    start();
    auto received = runOnce();
    ASSERT_EQ(names(received),
              (std::vector<std::string>{QVRBackupStartedNotification,
                                        QVRBackupCheckingForUpdateNotification,
                                        QVRUpdateAvailableNotification,
                                        QVRBackupFinishedNotification}));
    // Index 2 is the update-available notification; the ASSERT_EQ above guarantees the index
    // exists.
    const Dict& info = received[2].userInfo;
    EXPECT_EQ(info.at(kUpdateAvailableVersionKey).asString(), "99.0");
    EXPECT_TRUE(info.at(kUpdateAvailableRequiredKey).asBool());
    EXPECT_EQ(info.at(kUpdateAvailableURLKey).asString(),
              std::string("https://") + kClientHost + "/updates/Tavi-Update_99.0.deb");
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(installingPostedBy, nullptr);
    EXPECT_TRUE(launcher->runs().empty());

    // With the fault cleared the update is available but not required; since it was offered
    // before, the backup part runs and `runs` becomes 1.
    server->setFaults("");
    runOnce();
    EXPECT_EQ(runs, 1) << "an available update offered before lets the backup run";
}

}  // namespace
}  // namespace tavi::testing
