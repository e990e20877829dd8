#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "backup/DebianPackageInfo.h"
#include "backup/InstallerLauncher.h"
#include "transfer/HttpsTransport.h"
#include "transfer/UpdateDownloader.h"

namespace tavi {

class Configuration;
class VeskClient;

// Keeps the client current: asks the account service ("get_config") whether an update is
// required or offered, downloads the announced Debian package and installs it with dpkg,
// expecting the installed package to restart the backup service.
//
// The announced file is accepted only when it is the announced bytes (SHA-256 "Update-Hash",
// checked while it is written and again right before the installation) and a package of this
// system: the expected package name and architecture and a version after the running one.
// The installer runs through an InstallerLauncher, outside the service, by argument list and
// with a fixed environment. An installation that fails is remembered by the announced digest
// so that the update check does not try the same file again within a day.
//
// Threads: the check and the download run on the "backup" thread; the installation then runs
// on the "upgrade" thread, which the update check starts and which keeps the object alive.
// The object is used by one thread at a time.
class AutoUpdateService {
  public:
    // Results of checkForUpdateRequired.
    enum CheckResult : int32_t {
        kUpdateRequired = 0,
        kUpdateAvailable = 1,
        kUpToDate = 2,
        kCheckFailed = 3,
    };

    // What this system is and how an update is installed.
    struct Options {
        // The running system: a package must be this package and architecture, and newer.
        std::string packageName;
        std::string architecture;
        std::string runningVersion;
        std::shared_ptr<InstallerLauncher> launcher;
        DebianPackageInfo::Tools tools;
        // How long the installed package has to restart the service.
        std::chrono::milliseconds restartWait = std::chrono::seconds(60);
        uint64_t maxDownloadBytes = UpdateDownloader::kDefaultMaxBytes;
        // A failed installation of a file is not tried again for this long.
        std::chrono::seconds failedRetryInterval = std::chrono::hours(24);
    };

    explicit AutoUpdateService(Options options);
    ~AutoUpdateService();
    AutoUpdateService(const AutoUpdateService&) = delete;
    AutoUpdateService& operator=(const AutoUpdateService&) = delete;

    const Options& options() const { return options_; }

    // Asks the account service with the stored account and machine; one of CheckResult.
    int32_t checkForUpdateRequired();
    // What the last check's answer announced; nothing before a check or when it announced none.
    std::optional<std::string> URLToUpdate() const;
    std::optional<std::string> latestVersion() const;
    // Whether the announced file failed to install within the retry interval.
    bool announcedUpdateFailedRecently(Configuration& config) const;

    // Downloads the announced file to `path`, inside a folder that only this user may enter.
    // True when the verified file is stored there; otherwise nothing is stored.
    bool downloadUpdateToPath(const std::string& path);

    // Body of the "upgrade" thread: names it and installs. Exceptions end the installation
    // (logged). A stop request ends the waits without a failure: the service is stopping,
    // most likely because the installed package restarts it.
    void runInstallUpdateThreadAtPath(const std::string& path, std::stop_token stop);
    // Checks the stored package, runs the installer and waits for the restart.
    void installUpdateAtPath(const std::string& path, std::stop_token stop);

  private:
    std::unique_ptr<VeskClient> makeClient();
    std::optional<std::string> announcedDigest() const;
    bool isUpdatePackage(const std::string& path) const;
    bool matchesAnnouncedDigest(const std::string& path) const;
    void rememberFailedInstallation() const;

    const Options options_;
    std::unique_ptr<VeskClient> vesk_;
    HttpsTransport transport_;
};

}  // namespace tavi
