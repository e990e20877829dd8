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
// Watch: why the service may not see changes between runs is asked at connection, after each
// backup (a run is when the service tries to watch again) and after each status answer between
// backups; the item and the window say it.
//
// Asking: every call to the service is asynchronous, its reply handled on the main thread, so
// a service that holds its name but answers nothing never stops the windows. Every 3 s the
// status is asked for (every 1 s during a backup, one question at a time), and the item and the
// window are refreshed together from one clock. A call that had no answer within its time-out,
// or that has waited 8 s, makes the service "not answering": the item and the window say so
// until it answers again. A backup found by asking is followed as one announced.
//
// Start Backup: the service's refusal (a refused deployment file, no stored account, a
// bandwidth limit of 0) is shown in an alert with its reason, and the window says that backups
// cannot run and why until a backup starts; a call that times out says the service is not
// answering.
//
// Backup tracking: from a backup-started notification, or a status found by asking, the
// status is asked for every 1 s until the backup finishes; the item and the window read it.
// A stale-backup check runs every 600 s; an update offer answers the service's update news; a
// relaunch request from the service starts the relaunch helper and quits.
//
// Everything runs on the main thread.
class StatusAppController {
  public:
    static constexpr double kRefreshSeconds = 1.0;
    static constexpr double kPollSeconds = 3.0;
    static constexpr double kNotAnsweringSeconds = 8.0;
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
    // The service holds its name but has not answered in time.
    bool serviceNotAnswering() const { return notAnswering_; }
    // Why the service refused the last Start Backup; nothing once a backup starts.
    const std::optional<std::string>& startRefusal() const { return startRefusal_; }
    // The status from the last answer; nothing outside a backup.
    const std::optional<BackupStatus>& backupStatus() const { return backupStatus_; }
    // The last question during a backup failed: the window keeps what it shows, the menu says
    // a backup runs.
    bool statusUnreadable() const { return statusUnreadable_; }
    bool inBackup() const { return inBackup_; }
    // Why the connected service does not watch the file system, as it last said; "" while it
    // does, or while it could not be asked.
    const std::string& watchProblem() const { return watchProblem_; }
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

    // Backup tracking. updateBackupStatus asks unless a question is open.
    void backupStarted();
    void updateBackupStatus();
    void backupFinished();
    void connectionDidDie();
    void handleNotification(const ClientNotification& notification);

    void checkStaleBackup();
    // userInfo: "Version", "URL", "Required".
    void updateAvailable(const Dict& userInfo);
    void restartForUpdate();

    // Start Backup in the menu and the window; an alert when no service runs, when it refuses
    // and when it does not answer.
    void startBackup();
    // Stop Backup in the menu and the window.
    void cancelBackup();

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
    void dropService();
    // The steady tick: asks the service and refreshes the item and the window.
    void poll();
    void statusArrived(const std::optional<BackupStatus>& status, const QVRException* failure);
    void startAnswered(const std::optional<std::string>& refusal, const QVRException* failure);
    // Calls sent, answered (with an answer or an error of the service or the bus) and failed.
    void callSent();
    void answered();
    void callFailed(const QVRException& failure, const char* what);
    void checkAnswering();
    void setNotAnswering(bool notAnswering);
    // The item and the window follow the service's coming and going at once.
    void showServiceState();
    void updateWatchProblem();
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
    RepeatingTimer pollTimer_;
    RepeatingTimer reconnectTimer_;
    RepeatingTimer staleBackupTimer_;
    std::shared_ptr<HistoryEntry> lastBackupEntry_;
    std::shared_ptr<HistoryEntry> lastSuccessBackupEntry_;
    std::string setsLeftOut_;
    std::optional<BackupStatus> backupStatus_;
    bool statusUnreadable_ = false;
    bool serviceRefusesThisUser_ = false;
    std::string watchProblem_;
    // A watch question is open.
    bool watchAsked_ = false;
    // A status question is open.
    bool statusAsked_ = false;
    // When the oldest call still without an answer was sent.
    std::optional<double> unansweredSince_;
    bool notAnswering_ = false;
    std::optional<std::string> startRefusal_;
    int32_t currentStatus_ = 0;
    bool inBackup_ = false;
    std::vector<uint64_t> observers_;
};

}  // namespace tavi
