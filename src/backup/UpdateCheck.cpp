/*
 * Decides, for each backup run, whether the run may go on, and installs updates in the background.
 * checkForUpdate asks a fresh service from the hooks. Depending on the silent-install setting, it
 * goes on to installSilently or to offerUpdate. installSilently makes a download folder, announces
 * the install, downloads, stores the restart flag, and hands off to startInstallation.
 * startInstallation runs the installer on a jthread under upgradeMutex_. installing_ is set before
 * that thread starts and cleared by the thread when the install returns, which is how later checks
 * see that an install is still running.
 */
#include "backup/UpdateCheck.h"

#include <stdlib.h>

#include <exception>
#include <vector>

#include "backup/AutoUpdateService.h"
#include "backup/BackupService.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/Version.h"
#include "model/BackupNotifications.h"
#include "model/Configuration.h"
#include "model/SettingsKeys.h"

namespace tavi {

namespace {

// A new folder (0700) in the system's temporary folder ($TMPDIR or /tmp).
std::string makeDownloadFolder() {
    // A TMPDIR that is unset or empty falls back to /tmp.
    const char* system = getenv("TMPDIR");
    std::string pattern = std::string(system && *system ? system : "/tmp") + "/" +
                          UpdateCheck::kFolderPrefix + "XXXXXX";
    // mkdtemp rewrites the trailing six X characters in place, so it needs a writable,
    // NUL-terminated copy of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        throw QVRException("Update Error", "Could not create temp dir: " + pattern);
    }
    return buffer.data();
}

}  // namespace

UpdateCheck::Hooks UpdateCheck::hooksForService(BackupService& service,
                                                std::shared_ptr<InstallerLauncher> launcher) {
    Hooks hooks;
    // The launcher is captured by value, so every service made by this hook shares it.
    hooks.makeUpdateService = [launcher] {
        AutoUpdateService::Options options;
        options.packageName = kTaviPackageName;
        options.architecture = kTaviPackageArchitecture;
        options.runningVersion = kTaviVersion;
        options.launcher = launcher;
        return std::make_shared<AutoUpdateService>(std::move(options));
    };
    hooks.announceInstalling = [&service] {
        postBackupNotification(QVRBackupInstallingUpdateNotification, &service);
        service.sendNotificationToClients({QVRBackupInstallingUpdateNotification, {}, {}});
    };
    hooks.announceAvailable = [&service](Dict userInfo) {
        service.sendNotificationToClients({QVRUpdateAvailableNotification, {}, std::move(userInfo)});
    };
    return hooks;
}

UpdateCheck::UpdateCheck(Hooks hooks) : hooks_(std::move(hooks)) {}

// The jthread member asks the "upgrade" thread to stop and joins it.
UpdateCheck::~UpdateCheck() = default;

bool UpdateCheck::checkForUpdate() {
    // Refuses at once, without asking the update service, while an earlier installation still
    // runs.
    if (installing_) {
        QVRLog("An update is being installed");
        return false;
    }
    // Starts as true, so an exception thrown before a result is known lets the backup go on.
    bool answer = true;
    try {
        auto service = hooks_.makeUpdateService();
        int32_t result = service->checkForUpdateRequired();
        // Only a required update makes the answer false; it is set before the branches, so a later
        // exception returns it.
        answer = result != AutoUpdateService::kUpdateRequired;
        if (result == AutoUpdateService::kCheckFailed) {
            QVRLog("Update check failed, will try again on next backup");
            return true;
        }
        if (result == AutoUpdateService::kUpToDate) {
            QVRLog("Version is up-to-date (%s)", service->options().runningVersion.c_str());
            return true;
        }
        auto config = Configuration::configuration();
        // The exception is caught below and ends the check with the answer set above.
        if (!config) throw QVRException("Update Error", "Could not open the configuration");
        bool required = result == AutoUpdateService::kUpdateRequired;
        if (config->boolSettingForKey(QVRSilentyInstallUpdatesKey, false)) {
            return installSilently(service, *config, required, answer);
        }
        return offerUpdate(*service, *config, required, answer);
    } catch (const QVRException& e) {
        QVRLog("Error during auto update check: %s : %s", e.name().c_str(), e.what());
    } catch (const std::exception& e) {
        QVRLog("Error during auto update check: %s : %s", "Exception", e.what());
    }
    return answer;
}

bool UpdateCheck::installSilently(const std::shared_ptr<AutoUpdateService>& service,
                                  Configuration& config, bool required, bool answer) {
    // A required update is downloaded and installed even when its announced file failed to install
    // less than a day ago.
    if (!required && service->announcedUpdateFailedRecently(config)) {
        QVRLog("Not installing update %s: its installation failed less than a day ago",
               service->latestVersion().value_or("").c_str());
        return answer;
    }
    // The folder is made before any notification, so if mkdtemp throws, nothing has been announced
    // yet.
    std::string path = makeDownloadFolder() + "/" + kFileName;
    hooks_.announceInstalling();
    QVRLog("Downloading update to %s", QVRLogName(path).c_str());
    // A failed download returns the earlier answer, even though the installing notification has
    // already gone out.
    if (!service->downloadUpdateToPath(path)) return answer;
    // The restart flag is stored before the thread starts installing.
    config.setBoolSetting(true, QVRStatusNeedsToRestartForUpdateKey);
    QVRLog("Installing update...");
    startInstallation(service, path);
    return false;
}

bool UpdateCheck::offerUpdate(AutoUpdateService& service, Configuration& config, bool required,
                              bool answer) {
    auto version = service.latestVersion();
    // With no known version, or an empty one, nothing is sent.
    if (!version || version->empty()) return answer;
    // An update that was already offered is offered again only when it is required, so a required
    // update is announced on every check.
    if (config.offeredToUpdateVersion(*version) && !required) return answer;
    QVRLog("Sending upgrade notification to clients");
    Dict userInfo{{kUpdateAvailableVersionKey, *version}, {kUpdateAvailableRequiredKey, required}};
    if (auto url = service.URLToUpdate()) userInfo[kUpdateAvailableURLKey] = *url;
    hooks_.announceAvailable(std::move(userInfo));
    return answer;
}

void UpdateCheck::startInstallation(const std::shared_ptr<AutoUpdateService>& service,
                                    const std::string& path) {
    MutexLock lock(upgradeMutex_);
    // Joins a previous thread that has ended, without asking it to stop, which move-assigning over
    // a joinable jthread would do.
    if (upgradeThread_.joinable()) upgradeThread_.join();
    // Set before the thread starts, so a check that comes in at once already refuses.
    installing_ = true;
    // The shared_ptr and the path are captured by value, keeping both alive for the whole
    // installation.
    upgradeThread_ = std::jthread([this, service, path](std::stop_token stop) {
        service->runInstallUpdateThreadAtPath(path, stop);
        // Cleared whether or not the installation succeeded, once runInstallUpdateThreadAtPath
        // returns.
        installing_ = false;
    });
}

void UpdateCheck::waitForInstallation() {
    MutexLock lock(upgradeMutex_);
    if (upgradeThread_.joinable()) upgradeThread_.join();
}

}  // namespace tavi
