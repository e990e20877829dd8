// The update service against tavi-testserver, which announces and serves an update file, with a
// fake installer launcher.
#include "backup/AutoUpdateService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Digest.h"
#include "backup/UpdateTestSupport.h"
#include "model/SettingsKeys.h"
#include "support/StderrCapture.h"

namespace tavi::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh UpdateEnvironment and its own folder for built packages.
class AutoUpdateServiceTest : public ::testing::Test {
  protected:
    // A server announcing `package` (none: no update file), with the account stored.
    std::unique_ptr<TestServerProcess> serve(const std::string& package = {},
                                             const std::string& fault = {}) {
        // The server always announces version 2.0; only with a package does it also offer an
        // update file.
        std::vector<std::string> arguments{"--latest-version", "2.0"};
        if (!package.empty()) arguments.insert(arguments.end(), {"--update-file", package});
        auto server = std::make_unique<TestServerProcess>(arguments);
        // An empty fault string is passed as well, so earlier faults are cleared.
        server->setFaults(fault);
        environment.useServer(*server);
        return server;
    }

    std::string package(const std::string& name = "tavi", const std::string& version = "2.0",
                        std::string architecture = debianArchitecture()) {
        // Builds a file named like "tavi_2.0_amd64.deb", using the host's architecture by default.
        std::string path = packages / (name + "_" + version + "_" + architecture + ".deb");
        buildPackage(path, name, architecture, version);
        return path;
    }

    // A private folder (0700) for downloads, as the update check makes it.
    std::string downloadPath() {
        std::string folder = environment.temporaryFolder() + "/download";
        std::filesystem::create_directory(folder);
        // The mode is set explicitly, since create_directory applies the umask.
        chmod(folder.c_str(), 0700);
        return folder + "/tavi-update.deb";
    }

    std::unique_ptr<AutoUpdateService> checkedService(
        std::shared_ptr<InstallerLauncher> launcher = std::make_shared<FakeLauncher>()) {
        auto service =
            std::make_unique<AutoUpdateService>(UpdateEnvironment::options(std::move(launcher)));
        // Used by tests that need a completed check before downloading.
        EXPECT_EQ(service->checkForUpdateRequired(), AutoUpdateService::kUpdateAvailable);
        return service;
    }

    UpdateEnvironment environment;
    TemporaryFolder packages;
};

// Each case starts a new server and a new service, so no case sees another's result.
TEST_F(AutoUpdateServiceTest, CheckAnswersWhatTheAccountServiceAnnounces) {
    std::string update = package();
    struct Case {
        bool withFile;
        const char* fault;
        int32_t result;
        const char* logged;
    };
    const Case cases[] = {
        {false, "", AutoUpdateService::kUpToDate, ""},
        {true, "", AutoUpdateService::kUpdateAvailable, ""},
        {false, "upgrade-required", AutoUpdateService::kUpdateRequired, ""},
        {true, "upgrade-required", AutoUpdateService::kUpdateRequired, ""},
        {true, "login-refused", AutoUpdateService::kCheckFailed,
         "Could not load version info from server: Invalid username and/or password (4)"},
    };
    for (const Case& c : cases) {
        auto server = serve(c.withFile ? update : std::string(), c.fault);
        StderrCapture log(environment.root() / "log");
        AutoUpdateService service(UpdateEnvironment::options(std::make_shared<FakeLauncher>()));
        EXPECT_EQ(service.checkForUpdateRequired(), c.result) << c.fault << " " << c.withFile;
        // An empty expectation always passes, because find("") returns 0.
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        // Only an available update sets the URL, built from the client host and the package's file
        // name.
        if (c.result == AutoUpdateService::kUpdateAvailable) {
            EXPECT_EQ(service.URLToUpdate(),
                      std::string("https://") + kClientHost + "/updates/" +
                          std::filesystem::path(update).filename().string());
            EXPECT_EQ(service.latestVersion(), "2.0");
        }
    }
}

// No server is set up, so the connection itself fails and no URL is kept.
TEST_F(AutoUpdateServiceTest, CheckWithoutADeploymentFails) {
    StderrCapture log(environment.root() / "log");
    AutoUpdateService service(UpdateEnvironment::options(std::make_shared<FakeLauncher>()));
    EXPECT_EQ(service.checkForUpdateRequired(), AutoUpdateService::kCheckFailed);
    EXPECT_NE(log.text().find("Could not create connection to update server"), std::string::npos);
    EXPECT_EQ(service.URLToUpdate(), std::nullopt);
}

TEST_F(AutoUpdateServiceTest, DownloadKeepsOnlyTheAnnouncedBytes) {
    std::string update = package();
    std::string digest = sha256Hex(readFile(update));
    std::string upper = digest;
    // The uppercase copy checks that the announced hash is compared without regard to case.
    for (char& c : upper) c = static_cast<char>(toupper(c));
    struct Case {
        std::string fault;
        bool stored;
    };
    // The hash cases cover other bytes, an empty hash, 63 of the 64 hex digits, and 64 characters
    // ending in a non-hex "g"; only a matching hash keeps the file.
    const Case cases[] = {
        {"", true},
        {"update-hash=" + upper, true},
        {"update-hash=" + sha256Hex("other bytes"), false},
        {"update-hash=", false},
        {"update-hash=" + digest.substr(1), false},
        {"update-hash=" + digest.substr(1) + "g", false},
    };
    // One server for all cases; each case changes only its faults.
    auto server = serve(update);
    for (const Case& c : cases) {
        server->setFaults(c.fault);
        auto service = checkedService();
        std::string path = downloadPath();
        EXPECT_EQ(service->downloadUpdateToPath(path), c.stored) << c.fault;
        auto folder = std::filesystem::path(path).parent_path();
        if (c.stored) {
            EXPECT_EQ(readFile(path), readFile(update)) << c.fault;
            // A stored download is readable by its owner only.
            EXPECT_EQ(modeOf(path), 0600u);
        } else {
            // A refused download leaves nothing behind, not even a partial file.
            EXPECT_TRUE(std::filesystem::is_empty(folder)) << c.fault;
        }
        // Removing the folder lets downloadPath create it anew for the next case.
        std::filesystem::remove_all(folder);
    }
}

// Runs the whole check, download and install cycle once per call, with hooks to change the file
// before installing or to stop the install thread.
class InstallationTest : public AutoUpdateServiceTest {
  protected:
    // Checks, downloads `update` and installs it with this launcher; what was logged.
    std::string install(const std::string& update,
                        std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>(),
                        std::chrono::milliseconds restartWait = 10ms) {
        auto server = serve(update);
        auto options = UpdateEnvironment::options(launcher);
        options.restartWait = restartWait;
        AutoUpdateService service(options);
        EXPECT_EQ(service.checkForUpdateRequired(), AutoUpdateService::kUpdateAvailable);
        // The path is kept in a member so tests can match it in logs and launcher arguments.
        path = downloadPath();
        EXPECT_TRUE(service.downloadUpdateToPath(path));
        if (beforeInstall) beforeInstall();
        StderrCapture log(environment.root() / "install.log");
        // The jthread hands its stop_token to the install, and join waits for the install to
        // finish or stop.
        std::jthread upgrade([&](std::stop_token stop) {
            service.runInstallUpdateThreadAtPath(path, stop);
        });
        if (stopDuringInstall) {
            // The stop is requested only after the launcher has run, so the installer is started
            // first.
            launcher->waitForRun();
            upgrade.request_stop();
        }
        upgrade.join();
        auto config = environment.configuration();
        // Read after the thread ends, from the stored configuration.
        failedRecently = service.announcedUpdateFailedRecently(*config);
        return log.text();
    }

    std::string path;
    std::function<void()> beforeInstall;
    bool stopDuringInstall = false;
    bool failedRecently = false;
};

TEST_F(InstallationTest, APackageThatIsNoUpdateOfThisSystemIsRefused) {
    std::string notAPackage = packages / "garbage.deb";
    writeFile(notAPackage, "!<arch>\nnot really");
    // In order: another package name, another architecture, an older version, the running version,
    // and a file that is not a package.
    const std::string cases[] = {
        package("tavi-other"),
        package("tavi", "2.0", debianArchitecture() == "arm64" ? "amd64" : "arm64"),
        package("tavi", "0.9"),
        package("tavi", kRunningVersion),
        notAPackage,
    };
    for (const auto& update : cases) {
        auto launcher = std::make_shared<FakeLauncher>();
        auto log = install(update, launcher);
        // Each refusal logs the downloaded path and starts no installer, and the failure is
        // remembered.
        EXPECT_NE(log.find("Could not find installer at " + path), std::string::npos) << log;
        EXPECT_TRUE(launcher->runs().empty()) << update;
        EXPECT_TRUE(failedRecently) << update;
    }
}

TEST_F(InstallationTest, DpkgInstallsTheVerifiedPackageByArgumentListWithAFixedEnvironment) {
    auto launcher = std::make_shared<FakeLauncher>(0);
    stopDuringInstall = true;
    // Set in the test's own environment, so the expected installer environment shows this value is
    // replaced and not passed on.
    setenv("DEBIAN_FRONTEND", "readline", 1);
    // With a one-hour restart wait, the install ends by the stop request.
    auto log = install(package(), launcher, 1h);
    unsetenv("DEBIAN_FRONTEND");
    ASSERT_EQ(launcher->runs().size(), 1u);
    EXPECT_EQ(launcher->runs()[0].arguments,
              (std::vector<std::string>{"/usr/bin/dpkg", "-i", "--", path}));
    // Confirms the path really holds a blank and a quote, so the exact argument list above shows
    // it is passed as one argument.
    EXPECT_NE(path.find("tmp it's/"), std::string::npos) << "one argument, blank and quote kept";
    EXPECT_EQ(launcher->runs()[0].environment,
              (std::vector<std::string>{
                  "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                  "DEBIAN_FRONTEND=noninteractive"}));
    // The service stopped (as the installed package restarts it): no failure.
    EXPECT_EQ(log.find("Install failed!"), std::string::npos) << log;
    EXPECT_FALSE(failedRecently);
}

TEST_F(InstallationTest, AnInstallationThatDoesNotRestartTheServiceFails) {
    struct Case {
        std::optional<int> status;
        const char* logged;
    };
    // A zero status without a restart, a nonzero status, and no status at all (logged as -1) all
    // count as failure.
    const Case cases[] = {
        {0, "Install failed! Backup process was not installed/restarted in 60 seconds."},
        {1, "Installer exited with status 1"},
        {std::nullopt, "Installer exited with status -1"},
    };
    for (const Case& c : cases) {
        auto launcher = std::make_shared<FakeLauncher>(c.status);
        auto log = install(package(), launcher);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(launcher->runs().size(), 1u);
        EXPECT_TRUE(failedRecently) << c.logged;
    }
}

TEST_F(InstallationTest, AFileChangedAfterTheDownloadIsNotInstalled) {
    std::string other = package("tavi", "3.0");
    // Runs after the download and before the install starts, replacing the file with a 3.0
    // package.
    beforeInstall = [&] { std::filesystem::copy_file(other, path, std::filesystem::copy_options::overwrite_existing); };
    auto launcher = std::make_shared<FakeLauncher>();
    auto log = install(package(), launcher);
    EXPECT_NE(log.find("is no longer the announced file"), std::string::npos) << log;
    EXPECT_TRUE(launcher->runs().empty());
    EXPECT_TRUE(failedRecently);
}

TEST_F(AutoUpdateServiceTest, AFailedInstallationIsRememberedForTheRetryInterval) {
    std::string update = package();
    auto server = serve(update);
    auto service = checkedService();
    auto config = environment.configuration();
    EXPECT_FALSE(service->announcedUpdateFailedRecently(*config));

    using std::chrono::system_clock;
    const std::string announced = sha256Hex(readFile(update));
    struct Case {
        std::string digest;
        system_clock::duration age;
        bool recent;
    };
    // The retry window lies between 23 and 25 hours. A date in the future, or a failure recorded
    // for another digest, does not count as recent.
    const Case cases[] = {
        {announced, 1h, true},
        {announced, 23h, true},
        {announced, 25h, false},
        {announced, -1h, false},  // a clock set back does not block the update for ever
        {sha256Hex("another file"), 1h, false},
    };
    for (const Case& c : cases) {
        // The stored digest and date are what the service compares with the announced file and the
        // current time.
        config->setSetting(SQLiteValue(c.digest), QVRFailedUpdateDigestKey);
        config->setDateSetting(system_clock::now() - c.age, QVRFailedUpdateDateKey);
        EXPECT_EQ(service->announcedUpdateFailedRecently(*config), c.recent)
            << std::chrono::duration_cast<std::chrono::hours>(c.age).count();
    }
}

}  // namespace
}  // namespace tavi::testing
