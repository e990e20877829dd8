// The backup run's update check against tavi-testserver, with a fake installer launcher.
#include "backup/UpdateCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "backup/AutoUpdateService.h"
#include "backup/UpdateTestSupport.h"
#include "model/BackupNotifications.h"
#include "model/SettingsKeys.h"
#include "support/StderrCapture.h"

namespace tavi::testing {
namespace {

using namespace std::chrono_literals;

// SetUp builds a version 2.0 package for this machine's architecture, starts a test server that
// offers it as the latest version, and points the environment at that server.
class UpdateCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = packages / "Tavi-Update_2.0.deb";
        buildPackage(name, "tavi", debianArchitecture(), "2.0");
        server = std::make_unique<TestServerProcess>(std::vector<std::string>{
            "--update-file", name, "--latest-version", "2.0"});
        environment.useServer(*server);
    }

    // The hook reads launcher and restartWait when it runs, not when makeCheck is called, so a
    // test that replaces launcher before the check gets the new one.
    std::unique_ptr<UpdateCheck> makeCheck() {
        UpdateCheck::Hooks hooks;
        hooks.makeUpdateService = [this] {
            auto options = UpdateEnvironment::options(launcher);
            options.restartWait = restartWait;
            return std::make_shared<AutoUpdateService>(options);
        };
        hooks.announceInstalling = [this] { ++installingAnnounced; };
        hooks.announceAvailable = [this](Dict userInfo) { available.push_back(userInfo); };
        return std::make_unique<UpdateCheck>(std::move(hooks));
    }

    // One check with its own check object, waiting for an installation it starts; the answer.
    bool check() {
        auto updateCheck = makeCheck();
        bool answer = updateCheck->checkForUpdate();
        updateCheck->waitForInstallation();
        return answer;
    }

    void setSilentInstall(bool silent) {
        environment.configuration()->setBoolSetting(silent, QVRSilentyInstallUpdatesKey);
    }
    bool restartFlag() {
        return environment.configuration()->boolSettingForKey(QVRStatusNeedsToRestartForUpdateKey);
    }
    // Collects the download folders, those whose names start with "qvr_autoupdate_tmp_", in the
    // environment's temporary folder.
    std::vector<std::filesystem::path> downloadFolders() {
        std::vector<std::filesystem::path> folders;
        for (const auto& entry : std::filesystem::directory_iterator(environment.temporaryFolder())) {
            if (entry.path().filename().string().starts_with("qvr_autoupdate_tmp_")) {
                folders.push_back(entry.path());
            }
        }
        return folders;
    }

    UpdateEnvironment environment;
    TemporaryFolder packages;
    std::unique_ptr<TestServerProcess> server;
    // Tests that need another launcher behaviour replace this one before calling makeCheck.
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    // Kept short so installations that ask for a restart do not slow the tests down.
    std::chrono::milliseconds restartWait = 10ms;
    int installingAnnounced = 0;
    std::vector<Dict> available;
};

TEST_F(UpdateCheckTest, WithoutSilentInstallsTheClientsAreToldOncePerVersionUnlessRequired) {
    // Without silent installs the check only announces the update and returns true, so the backup
    // goes ahead.
    EXPECT_TRUE(check());
    ASSERT_EQ(available.size(), 1u);
    EXPECT_EQ(available[0].at(kUpdateAvailableVersionKey).asString(), "2.0");
    EXPECT_EQ(available[0].at(kUpdateAvailableURLKey).asString(),
              std::string("https://") + kClientHost + "/updates/Tavi-Update_2.0.deb");
    EXPECT_FALSE(available[0].at(kUpdateAvailableRequiredKey).asBool());

    // Once the version is recorded as offered, a further check returns true again without a new
    // announcement.
    environment.configuration()->setOfferedToUpdateVersion("2.0", true);
    EXPECT_TRUE(check());
    EXPECT_EQ(available.size(), 1u) << "an offered version is not offered again";

    // A required update is announced even though it was already offered, and it stops the backup.
    // Nothing is installed and no restart is flagged.
    server->setFaults("upgrade-required");
    EXPECT_FALSE(check()) << "a required update blocks the backup";
    ASSERT_EQ(available.size(), 2u);
    EXPECT_TRUE(available[1].at(kUpdateAvailableRequiredKey).asBool());
    EXPECT_EQ(installingAnnounced, 0);
    EXPECT_TRUE(launcher->runs().empty());
    EXPECT_FALSE(restartFlag());
}

TEST_F(UpdateCheckTest, ASilentInstallStoresTheRestartFlagAndSkipsTheBackup) {
    setSilentInstall(true);
    // This launcher holds its run until release(), so the installation is still going on during
    // the second check below.
    launcher = std::make_shared<FakeLauncher>(0, true);
    auto updateCheck = makeCheck();
    // Returns false because an installation has started; the restart flag is stored before the
    // call returns.
    EXPECT_FALSE(updateCheck->checkForUpdate());
    EXPECT_EQ(installingAnnounced, 1);
    EXPECT_TRUE(available.empty());
    EXPECT_TRUE(restartFlag());

    launcher->waitForRun();
    auto folders = downloadFolders();
    ASSERT_EQ(folders.size(), 1u);
    // The download folder is readable only by its owner.
    EXPECT_EQ(modeOf(folders[0]), 0700u);
    std::string path = folders[0] / "tavi-update.deb";
    EXPECT_EQ(launcher->runs()[0].arguments.back(), path) << "the file name is ours, not the URL's";
    // The same object answers false while its installation runs, without announcing again.
    EXPECT_FALSE(updateCheck->checkForUpdate()) << "no backup while the installation runs";
    EXPECT_EQ(installingAnnounced, 1);
    launcher->release();
    updateCheck->waitForInstallation();
}

TEST_F(UpdateCheckTest, ADownloadThatFailsBlocksTheBackupOnlyForARequiredUpdate) {
    setSilentInstall(true);
    // An all-zero expected hash makes the downloaded file fail its check. A non-required update
    // then still lets the backup run.
    server->setFaults("update-hash=" + std::string(64, '0'));
    EXPECT_TRUE(check());
    server->setFaults("update-hash=" + std::string(64, '0') + "\nupgrade-required");
    EXPECT_FALSE(check());
    // Both checks announced installing, although neither download led to an installation.
    EXPECT_EQ(installingAnnounced, 2);
    EXPECT_FALSE(restartFlag());
    EXPECT_TRUE(launcher->runs().empty());
}

TEST_F(UpdateCheckTest, AFailedInstallationIsNotRetriedWithinADayUnlessRequired) {
    setSilentInstall(true);
    // This launcher reports a failed installation, so the first check starts one run and then
    // blocks the backup.
    launcher = std::make_shared<FakeLauncher>(1);
    EXPECT_FALSE(check());
    EXPECT_EQ(launcher->runs().size(), 1u);

    StderrCapture log(environment.root() / "log");
    // Within a day of the failure, the update is skipped and logged, and the backup proceeds.
    EXPECT_TRUE(check()) << "backups go on";
    EXPECT_EQ(launcher->runs().size(), 1u);
    EXPECT_EQ(installingAnnounced, 1);
    EXPECT_NE(log.text().find("Not installing update 2.0: its installation failed less than a "
                              "day ago"),
              std::string::npos);

    server->setFaults("upgrade-required");
    EXPECT_FALSE(check());
    // A required update ignores the day's wait.
    EXPECT_EQ(launcher->runs().size(), 2u) << "a required update is tried at every run";

    server->setFaults("");
    // Moving the failure date back 25 hours puts it outside the one-day wait, so the next check
    // installs again.
    environment.configuration()->setDateSetting(std::chrono::system_clock::now() - 25h,
                                                QVRFailedUpdateDateKey);
    EXPECT_FALSE(check());
    EXPECT_EQ(launcher->runs().size(), 3u) << "a day later it is tried again";
}

TEST_F(UpdateCheckTest, AFailedOrEmptyCheckLetsTheBackupRun) {
    StderrCapture log(environment.root() / "log");
    // A refused login ends the check as failed; the answer is still true.
    server->setFaults("login-refused");
    EXPECT_TRUE(check());
    EXPECT_NE(log.text().find("Update check failed, will try again on next backup"),
              std::string::npos);

    // A server started with no update options: the check finds nothing newer and announces
    // nothing.
    TestServerProcess quiet;
    environment.useServer(quiet);
    EXPECT_TRUE(check());
    EXPECT_NE(log.text().find("Version is up-to-date (1.0)"), std::string::npos);
    EXPECT_TRUE(available.empty());
}

TEST_F(UpdateCheckTest, AnErrorEndsTheCheckWithTheAnswerReachedSoFar) {
    setSilentInstall(true);
    // TMPDIR points at a folder that does not exist, so creating the download folder fails.
    setenv("TMPDIR", (environment.root() / "missing").c_str(), 1);
    StderrCapture log(environment.root() / "log");
    // The error comes after the answer is settled: true for an optional update, false once the
    // update is required.
    EXPECT_TRUE(check());
    server->setFaults("upgrade-required");
    EXPECT_FALSE(check());
    EXPECT_NE(log.text().find("Error during auto update check: Update Error : Could not create "
                              "temp dir: "),
              std::string::npos)
        << log.text();
    // The error comes before the installing announcement in both checks.
    EXPECT_EQ(installingAnnounced, 0);
}

}  // namespace
}  // namespace tavi::testing
