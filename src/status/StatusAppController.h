#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/BackupStatus.h"
#include "model/ClientNotification.h"
#include "model/HistoryEntry.h"
#include "runtime/Value.h"
#include "status/BackupServiceProxy.h"
#include "status/RepeatingTimer.h"
#include "status/StatusAppContext.h"

namespace tavi {

class Alerts;
class HistoryStore;
class HistoryWindowController;
class StatusItemController;
class StatusWindowController;

// The status application: holds the connection to the backup service and what it last said,
// the history's last and last successful runs, and the three windows.
//
// Connection: the service is reached by its bus name when something needs it; while it is
// absent a 2 s timer tries again, and calls meant for it do nothing. Once connected the
// application is registered for the service's notifications, which are posted unchanged on the
// local notification center (the local observers see backup started, finished, update news).
// A service that leaves the bus ends the displayed backup as if finished and the 2 s retries
// start again. While no service answers, the item and the window say the service is not
// running (never that the files are backed up) and Start Backup says how an administrator
// starts it; they show the usual texts again once it answers. A service that refuses this user
// (not a member of group tavi) is not tried again by the timer (only group membership, at the
// next login, mends it); the window says so.
//
// Backup tracking: from a backup-started notification, or a status found at connection, the
// status is asked for every 1 s until the backup finishes; the item and the window read it.
// A stale-backup check runs every 600 s; an update offer answers the service's update news; a
// relaunch request from the service starts the relaunch helper and quits.
//
// Everything runs on the main thread; each remote call waits for the service's answer (at most
// the proxy's time-out).
class StatusAppController {
  public:
    static constexpr double kRefreshSeconds = 1.0;
    static constexpr double kReconnectSeconds = 2.0;
    static constexpr double kStaleCheckSeconds = 600;
    static constexpr double kOneDay = 86400;
    static constexpr char kStaleAlertKey[] = "StaleBackup";
    static constexpr char kUpdateAlertKey[] = "UpdateOffer";

    explicit StatusAppController(StatusAppContext context);
    ~StatusAppController();
    StatusAppController(const StatusAppController&) = delete;
    StatusAppController& operator=(const StatusAppController&) = delete;

    // The start-up: history, local observers, the service, the window as it was at the last
    // quit (or when there is no tray), the stale check's timer.
    void start();
    // Before quitting: the window remembers whether it is open; logs "Exiting".
    void applicationWillTerminate();

    // The proxy, connecting when there is none; nullptr while the service is absent (the
    // reconnect timer then runs).
    BackupServiceProxy* backupService();
    bool connected() const { return backupService_ != nullptr; }
    // The last connection was refused: this user may not call the service.
    bool serviceRefusesThisUser() const { return serviceRefusesThisUser_; }
    // No service answers, and none refused this user: nothing backs up.
    bool serviceNotRunning() const { return !backupService_ && !serviceRefusesThisUser_; }
    // The status from the last poll; nothing outside a backup.
    const std::optional<BackupStatus>& backupStatus() const { return backupStatus_; }
    // The last poll raised: the window keeps what it shows, the menu says a backup runs.
    bool statusUnreadable() const { return statusUnreadable_; }
    bool inBackup() const { return inBackup_; }
    int32_t currentStatus() const { return currentStatus_; }
    HistoryEntry* lastBackup() const { return lastBackupEntry_.get(); }
    HistoryEntry* lastSuccessfulBackup() const { return lastSuccessBackupEntry_.get(); }
    // How many sets of state.db are left out and why, read with the history; "" when none are.
    const std::string& setsLeftOut() const { return setsLeftOut_; }
    double now() const { return context_.now(); }
    const StatusAppContext& context() const { return context_; }
    Alerts& alerts();

    StatusItemController* statusItemController() const { return statusItemController_.get(); }
    // nullptr until first shown.
    StatusWindowController* statusController() const { return statusController_.get(); }

    // Backup tracking.
    void backupStarted();
    void updateBackupStatus();
    void backupFinished();
    void connectionDidDie();
    void handleNotification(const ClientNotification& notification);

    void checkStaleBackup();
    // userInfo: "Version", "URL", "Required".
    void updateAvailable(const Dict& userInfo);
    void restartForUpdate();

    // Start Backup in the menu and the window; an alert when no service runs.
    void startBackup();

    // Menu commands.
    void showStatusWindow() { showStatusWindowActivating(true); }
    void showStatusWindowActivating(bool activate);
    // The configuration application's request: the window, and a backup unless one runs.
    void startBackupWithWindow();
    void showConfigurationWindow();
    void showRestoreWindow();
    void showDecryptWindow();
    void showLogFile();
    void showHistoryWindow();
    void showAboutPanel();
    // tavi-uninstall from beside this program, as a child it waits for; where there is no
    // pkexec for it to ask for the password, or pkexec cannot ask or refuses, an alert names the
    // command instead. Once Tavi is uninstalled this application quits.
    void uninstall();

  private:
    void reloadHistory();
    void tryToConnect();
    // The item and the window follow the service's coming and going at once.
    void showServiceState();
    std::unique_ptr<BackupServiceProxy> connect();
    void observeLocalNotifications();
    void launch(const std::string& program, const char* name);

    StatusAppContext context_;
    std::unique_ptr<Alerts> ownAlerts_;
    std::unique_ptr<StatusItemController> statusItemController_;
    std::unique_ptr<StatusWindowController> statusController_;
    std::unique_ptr<HistoryWindowController> historyController_;
    std::unique_ptr<BackupServiceProxy> backupService_;
    std::unique_ptr<HistoryStore> historyStore_;
    RepeatingTimer refreshTimer_;
    RepeatingTimer reconnectTimer_;
    RepeatingTimer staleBackupTimer_;
    std::shared_ptr<HistoryEntry> lastBackupEntry_;
    std::shared_ptr<HistoryEntry> lastSuccessBackupEntry_;
    std::string setsLeftOut_;
    std::optional<BackupStatus> backupStatus_;
    bool statusUnreadable_ = false;
    bool serviceRefusesThisUser_ = false;
    int32_t currentStatus_ = 0;
    bool inBackup_ = false;
    std::vector<uint64_t> observers_;
};

}  // namespace tavi
