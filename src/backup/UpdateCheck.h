#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "foundation/Mutex.h"
#include "foundation/ThreadSafety.h"
#include "runtime/Value.h"

namespace tavi {

class AutoUpdateService;
class BackupService;
class Configuration;
class InstallerLauncher;

// The backup run's update check: whether the run may go on to back up. It asks a fresh
// AutoUpdateService; with silent installs on ("QVRSilentyInstallUpdatesKey") an announced
// update is downloaded into a new private folder "qvr_autoupdate_tmp_…" of the system's
// temporary folder and, once verified, installed on the "upgrade" thread after the restart
// flag ("QVRStatusNeedsToRestartForUpdateKey") is stored, and that run does no backup; with
// silent installs off the clients are told of the update. A required update blocks the backup
// unless it is being installed; a failed check never does. An announced file whose
// installation failed less than a day ago is not tried again unless the update is required.
//
// Threads: checkForUpdate runs on the "backup" thread, one call at a time; the object owns the
// "upgrade" thread, and its destruction asks that thread to stop waiting and joins it.
class UpdateCheck {
  public:
    struct Hooks {
        // A fresh update service for each check.
        std::function<std::shared_ptr<AutoUpdateService>()> makeUpdateService;
        // QVRBackupInstallingUpdateNotification, locally and to the clients.
        std::function<void()> announceInstalling;
        // QVRUpdateAvailableNotification to the clients only, with "Version", "URL" and
        // "Required".
        std::function<void(Dict userInfo)> announceAvailable;
    };

    static constexpr char kFolderPrefix[] = "qvr_autoupdate_tmp_";
    // The downloaded file's name: chosen here, never taken from the announced address.
    static constexpr char kFileName[] = "tavi-update.deb";

    // The backup service's hooks: update services for this build (its package name,
    // architecture and version) that install through `launcher`, and the notifications through
    // `service`, which must outlive every check.
    static Hooks hooksForService(BackupService& service,
                                 std::shared_ptr<InstallerLauncher> launcher);

    explicit UpdateCheck(Hooks hooks);
    ~UpdateCheck();
    UpdateCheck(const UpdateCheck&) = delete;
    UpdateCheck& operator=(const UpdateCheck&) = delete;

    // True when the run may go on to back up. Exceptions are logged and end the check with
    // the answer reached so far. While an installation started by an earlier check still
    // runs, the answer is false at once: the service is about to be replaced.
    bool checkForUpdate() EXCLUDES(upgradeMutex_);

    // Waits until the "upgrade" thread, if any, has ended by itself (tests).
    void waitForInstallation() EXCLUDES(upgradeMutex_);

  private:
    bool installSilently(const std::shared_ptr<AutoUpdateService>& service, Configuration& config,
                         bool required, bool answer) EXCLUDES(upgradeMutex_);
    bool offerUpdate(AutoUpdateService& service, Configuration& config, bool required,
                     bool answer);
    void startInstallation(const std::shared_ptr<AutoUpdateService>& service,
                           const std::string& path) EXCLUDES(upgradeMutex_);

    ANY_THREAD
    const Hooks hooks_;
    // Cleared by the "upgrade" thread as it ends.
    std::atomic<bool> installing_{false};

    Mutex upgradeMutex_;
    std::jthread upgradeThread_ GUARDED_BY(upgradeMutex_);
};

}  // namespace tavi
