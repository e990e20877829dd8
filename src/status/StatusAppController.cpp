/*
 * Runs the status application. start opens the history, observes the local NotificationCenter for
 * backup start, finish and update news, builds the status item and starts polling. The service is
 * reached lazily through backupService; the proxy's handlers turn its notifications into local
 * ones, which come back through the observers. Each question to the service is sent at most once
 * at a time (statusAsked_, watchAsked_), and callSent, answered and checkAnswering track how long
 * it has gone unanswered. dropService resets this state whenever a proxy is given up. Timers,
 * history and alerts all come from the context, which must outlive the controller.
 */
#include "status/StatusAppController.h"

#include <unistd.h>

#include <QMessageBox>
#include <QSettings>
#include <chrono>
#include <exception>
#include <utility>

#include "foundation/AppPaths.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/Version.h"
#include "model/BackupNotifications.h"
#include "model/Configuration.h"
#include "model/HistoryStore.h"
#include "model/SettingsKeys.h"
#include "runtime/NotificationCenter.h"
#include "status/StatusItemController.h"
#include "status/StatusTexts.h"
#include "status/StatusWindowController.h"
#include "widgets/HistoryWindowController.h"
#include "widgets/QtAlerts.h"

namespace tavi {

namespace {

// seconds and date convert between system_clock times and the seconds of context_.now.
double seconds(std::chrono::system_clock::time_point date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

std::chrono::system_clock::time_point date(double seconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds)));
}

bool isHttps(const std::string& url) {
    return url.rfind("https://", 0) == 0 && url.size() > 8;
}

}  // namespace

// The timers need a non-null delayedCalls; none runs until started.
StatusAppController::StatusAppController(StatusAppContext context)
    : context_(std::move(context)),
      refreshTimer_(*context_.delayedCalls, kRefreshSeconds, [this] { updateBackupStatus(); }),
      pollTimer_(*context_.delayedCalls, kPollSeconds, [this] { poll(); }),
      reconnectTimer_(*context_.delayedCalls, kReconnectSeconds, [this] { tryToConnect(); }),
      staleBackupTimer_(*context_.delayedCalls, kStaleCheckSeconds, [this] { checkStaleBackup(); }) {}

StatusAppController::~StatusAppController() {
    // Removed first, so no notification reaches a controller that is being destroyed.
    for (uint64_t token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    // The windows read this controller while they go.
    statusController_.reset();
    statusItemController_.reset();
}

Alerts& StatusAppController::alerts() {
    if (context_.alerts) return *context_.alerts;
    // Made on first need and kept for the controller's life.
    if (!ownAlerts_) ownAlerts_ = std::make_unique<QtAlerts>();
    return *ownAlerts_;
}

void StatusAppController::start() {
    QVRLog("Starting");
    if (context_.openHistory) historyStore_ = context_.openHistory();
    reloadHistory();
    observeLocalNotifications();
    statusItemController_ = std::make_unique<StatusItemController>(*this);
    // The first status question also makes the first attempt to connect, through backupService.
    updateBackupStatus();
    pollTimer_.start();
    bool wasOpen = context_.settings &&
                   context_.settings->value(QVRStatusWindowOpenOnStatusLaunchKey, false).toBool();
    // Without a shown tray item the window is the user's only view, so it opens even if it was
    // closed at the last quit.
    if (wasOpen || !statusItemController_->isShown()) showStatusWindowActivating(false);
    staleBackupTimer_.start();
}

void StatusAppController::applicationWillTerminate() {
    if (statusController_) statusController_->applicationWillTerminate();
    QVRLog("Exiting");
}

void StatusAppController::observeLocalNotifications() {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Tokens are kept so the destructor can remove each observer.
    observers_.push_back(center.addObserver(QVRBackupStartedNotification, nullptr,
                                            [this](const Notification&) { backupStarted(); }));
    observers_.push_back(center.addObserver(QVRBackupFinishedNotification, nullptr,
                                            [this](const Notification&) { backupFinished(); }));
    observers_.push_back(center.addObserver(
        QVRUpdateAvailableNotification, nullptr,
        [this](const Notification& n) { updateAvailable(n.userInfo); }));
}

void StatusAppController::reloadHistory() {
    if (!historyStore_) return;
    try {
        lastBackupEntry_ = historyStore_->lastEntry();
        lastSuccessBackupEntry_ = historyStore_->lastSuccessEntry();
        // Cleared on every reload and refilled only when the last result was sets left out and a
        // configuration opens.
        setsLeftOut_.clear();
        const bool leftOut = lastBackupEntry_ && static_cast<int32_t>(lastBackupEntry_->result()) ==
                                                     StatusTexts::kSetsLeftOutResult;
        auto config = leftOut && context_.makeConfiguration ? context_.makeConfiguration() : nullptr;
        if (config) setsLeftOut_ = config->setsLeftOut().summary();
    } catch (const std::exception& e) {
        // Whatever was read before the exception stays.
        QVRLogError("Could not read the backup history: %s", e.what());
    }
}

// Connection

BackupServiceProxy* StatusAppController::backupService() {
    // May still return nullptr: no service, or one that refuses this user.
    if (!backupService_) tryToConnect();
    return backupService_.get();
}

void StatusAppController::tryToConnect() {
    // The reconnect timer calls this too; once connected it stops it.
    if (backupService_) {
        reconnectTimer_.stop();
        return;
    }
    backupService_ = connect();
    if (!backupService_) {
        // A refusal is not retried; anything else is retried every kReconnectSeconds.
        if (serviceRefusesThisUser_) {
            reconnectTimer_.stop();
        } else {
            reconnectTimer_.start();
        }
        return;
    }
    QVRLog("Connected to the backup service");
    reconnectTimer_.stop();
    // The watch problem is asked first, then the state shown, then the status asked.
    updateWatchProblem();
    showServiceState();
    // A backup that runs already is followed once the status says so.
    updateBackupStatus();
}

// Replies to calls of a dropped proxy never come. A refusal was that service's: the next one is
// asked anew.
void StatusAppController::dropService() {
    // Destroying the proxy drops its pending replies, so the asked flags must be reset here or no
    // new question would ever be sent.
    backupService_.reset();
    startRefusal_.reset();
    statusAsked_ = false;
    watchAsked_ = false;
    watchProblem_.clear();
    unansweredSince_.reset();
    notAnswering_ = false;
}

// Handlers capture this; the proxy is owned by backupService_, so they end with it.
std::unique_ptr<BackupServiceProxy> StatusAppController::connect() {
    if (!context_.connect) return nullptr;
    BackupServiceProxy::Handlers handlers{
        [this](const ClientNotification& notification) { handleNotification(notification); },
        [this] { restartForUpdate(); },
        [this] { connectionDidDie(); }};
    std::unique_ptr<BackupServiceProxy> proxy;
    bool refused = false;
    try {
        proxy = context_.connect(std::move(handlers));
    } catch (const QVRException& e) {
        if (!serviceRefusesThisUser_) {
            QVRLogWarning("The backup service refuses this user: %s (%s)", e.reason().c_str(),
                          e.name().c_str());
        }
        refused = true;
    }
    // std::exchange stores the new value and returns the old; the state is redrawn only when the
    // refusal changes, for example true from an earlier throw and now a plain nullptr.
    if (refused != std::exchange(serviceRefusesThisUser_, refused)) showServiceState();
    return proxy;
}

void StatusAppController::updateWatchProblem() {
    if (!backupService_) {
        watchProblem_.clear();
        return;
    }
    // A second request while one is out is dropped; the reply clears the flag.
    if (std::exchange(watchAsked_, true)) return;
    callSent();
    backupService_->watchProblem([this](const std::string& problem, const QVRException* failure) {
        // Cleared before the answer is handled, so what it starts can ask again.
        watchAsked_ = false;
        if (failure) {
            callFailed(*failure, "ask whether the service watches");
            return;
        }
        answered();
        // Only a changed problem is redrawn.
        if (problem != std::exchange(watchProblem_, problem)) showServiceState();
    });
}

void StatusAppController::showServiceState() {
    if (statusItemController_) statusItemController_->updateStatusInMenu();
    if (statusController_) statusController_->refreshInfo();
}

void StatusAppController::connectionDidDie() {
    // Repeated death signals after the drop are ignored.
    if (!backupService_) return;
    QVRLog("Lost the connection to the backup service");
    dropService();
    // Ends any followed backup as if it had finished.
    backupFinished();
    showServiceState();
    reconnectTimer_.start();
}

void StatusAppController::handleNotification(const ClientNotification& notification) {
    Dict userInfo = notification.userInfo;
    if (notification.error) {
        // The error's code is put under the payload key, over any value already there.
        userInfo[kBackupNotificationPayloadKey] = static_cast<int64_t>(notification.error->code());
    }
    // Reposted locally under the service's name, so started, finished and update news come back
    // through the observers of observeLocalNotifications.
    NotificationCenter::defaultCenter().post(notification.name, nullptr, std::move(userInfo));
}

// Backup tracking

void StatusAppController::backupStarted() {
    // A new backup announces its upload again; a backup already followed does not.
    if (!inBackup_) currentStatus_ = -1;
    inBackup_ = true;
    // A run that started clears an earlier refusal, and only then is the state redrawn.
    if (std::exchange(startRefusal_, std::nullopt)) showServiceState();
    // Started once per run; the status is asked at once instead of after the first interval.
    if (!refreshTimer_.isRunning()) {
        refreshTimer_.start();
        updateBackupStatus();
    }
    if (statusItemController_) statusItemController_->setInBackup(true);
}

void StatusAppController::updateBackupStatus() {
    BackupServiceProxy* service = backupService();
    if (!service) {
        backupStatus_.reset();
        statusUnreadable_ = false;
        return;
    }
    // Checked before the asked guard, so a question still out keeps counting toward not answering.
    checkAnswering();
    if (std::exchange(statusAsked_, true)) return;
    callSent();
    service->backupStatus(
        [this](const std::optional<BackupStatus>& status, const QVRException* failure) {
            statusAsked_ = false;
            statusArrived(status, failure);
        });
}

void StatusAppController::statusArrived(const std::optional<BackupStatus>& status,
                                        const QVRException* failure) {
    if (failure) {
        callFailed(*failure, "read the backup status");
        // Unreadable only matters while a backup is followed and connected.
        statusUnreadable_ = inBackup_ && connected();
        return;
    }
    answered();
    statusUnreadable_ = false;
    backupStatus_ = status;
    // Followed from here as if announced; the upload is announced once all the same.
    if (backupStatus_ && !inBackup_) backupStarted();
    // For example currentStatus_ is -1 after backupStarted and the phase is kBackingUp: the upload
    // is announced; the next reply with the same phase announces nothing.
    int32_t phase = backupStatus_ ? backupStatus_->status : 0;
    if (phase != currentStatus_ && phase == BackupStatus::kBackingUp &&
        context_.postUserNotification) {
        context_.postUserNotification(QVRBackupStartedNotification,
                                      StatusTexts::uploading(*backupStatus_));
    }
    currentStatus_ = phase;
    // Between runs the watch may end too; asked once the status came, one question at a time.
    if (!inBackup_) updateWatchProblem();
}

void StatusAppController::poll() {
    // Only a service reached already is asked: the reconnect timer looks for an absent one, and
    // a refusal of this user is not tried again. During a backup the status is asked for every
    // second already.
    if (backupService_ && refreshTimer_.isRunning()) {
        // The refresh timer already asks; only the time without an answer is checked here.
        checkAnswering();
    } else if (backupService_) {
        updateBackupStatus();
    }
    showServiceState();
}

// Answers

void StatusAppController::callSent() {
    // Only the first call since the last answer sets the time, so later calls do not restart the
    // count.
    if (!unansweredSince_) unansweredSince_ = context_.now();
}

void StatusAppController::answered() {
    unansweredSince_.reset();
    setNotAnswering(false);
}

void StatusAppController::checkAnswering() {
    // For example a call sent at t with no answer turns into not answering at the first check at t
    // + kNotAnsweringSeconds or later.
    if (unansweredSince_ && context_.now() - *unansweredSince_ >= kNotAnsweringSeconds) {
        setNotAnswering(true);
    }
}

void StatusAppController::callFailed(const QVRException& failure, const char* what) {
    QVRLogDebug("Could not %s: %s (%s)", what, failure.reason().c_str(), failure.name().c_str());
    // A time-out keeps unansweredSince_, so the silence keeps counting.
    if (BackupServiceProxy::unanswered(failure)) {
        setNotAnswering(true);
        return;
    }
    // The bus or the service answered, if only with an error.
    answered();
    // The service answered but refuses this user: the proxy is dropped and no reconnect is tried.
    if (failure.name() == kAccessDeniedError) {
        if (!serviceRefusesThisUser_) {
            QVRLogWarning("The backup service refuses this user: %s (%s)", failure.reason().c_str(),
                          failure.name().c_str());
        }
        serviceRefusesThisUser_ = true;
        dropService();
        backupFinished();
        reconnectTimer_.stop();
        showServiceState();
    } else if (failure.name() == kServiceUnknownError || failure.name() == kNameHasNoOwnerError) {
        connectionDidDie();
    }
}

void StatusAppController::setNotAnswering(bool notAnswering) {
    // Logs and redraws only on a change.
    if (notAnswering_ == notAnswering) return;
    notAnswering_ = notAnswering;
    if (notAnswering) {
        QVRLogWarning("The backup service is not answering");
    } else {
        QVRLog("The backup service answers again");
    }
    showServiceState();
}

void StatusAppController::backupFinished() {
    refreshTimer_.stop();
    // The history is reloaded before the state is redrawn, so the last result shown is the new
    // one.
    reloadHistory();
    backupStatus_.reset();
    statusUnreadable_ = false;
    updateWatchProblem();
    if (connected() && context_.postUserNotification) {
        context_.postUserNotification(QVRBackupFinishedNotification, "");
    }
    // Cleared last, after updateWatchProblem and the notification.
    inBackup_ = false;
    if (statusItemController_) statusItemController_->setInBackup(false);
}

// The stale-backup warning

void StatusAppController::checkStaleBackup() {
    // No warning during a backup.
    if (inBackup_) return;
    std::unique_ptr<Configuration> config =
        context_.makeConfiguration ? context_.makeConfiguration() : nullptr;
    if (!config) return;
    const double now = context_.now();
    std::string text;
    try {
        std::optional<SQLiteDate> warned = config->dateSettingForKey(QVRSchedulingAlertDateKey);
        // At most one warning a day: a warning stored less than kOneDay ago skips this one.
        if (warned && seconds(*warned) + kOneDay > now) return;
        // For example with 7 days and a last success ending at T, the warning comes once now
        // passes T + 7 × kOneDay.
        int32_t days = config->intSettingForKey(QVRSchedulingAlertDaysKey, 7);
        HistoryEntry* success = lastSuccessBackupEntry_.get();
        if (success && seconds(success->endDate()) + days * kOneDay >= now) return;
        text = success ? "More than " + std::to_string(days) +
                             " days have passed since the last successful backup."
                       : "Tavi has not yet successfully backed up.";
        // Stored before the alert opens: the timer keeps firing while it is open.
        config->setDateSetting(date(now), QVRSchedulingAlertDateKey);
    } catch (const std::exception& e) {
        QVRLogError("Could not check for a stale backup: %s", e.what());
        return;
    }
    alerts().runAlert(kStaleAlertKey, "Tavi Error", text, "OK");
}

// The update offer

void StatusAppController::updateAvailable(const Dict& userInfo) {
    // Missing keys give null values, whose strings are "".
    const std::string& version = lookup(userInfo, kUpdateAvailableVersionKey).asString();
    const std::string& url = lookup(userInfo, kUpdateAvailableURLKey).asString();
    const Value& requiredValue = lookup(userInfo, kUpdateAvailableRequiredKey);
    // A missing key counts as not required.
    bool required = !requiredValue.isNull() && requiredValue.asBool();
    std::string text = "Tavi version " + version + " is now available. You are currently using version " +
                       kTaviVersion + ".\n\n";
    if (required) text += "Installing this upgrade is required for Tavi to continue working.\n\n";
    text += "Would you like to download this update now?";
    // Recorded before the alert opens, whatever the answer will be.
    if (auto config = context_.makeConfiguration ? context_.makeConfiguration() : nullptr) {
        try {
            config->setOfferedToUpdateVersion(version, true);
        } catch (const std::exception& e) {
            QVRLogError("Could not record the update offer: %s", e.what());
        }
    }
    Alerts::Answer answer =
        alerts().runAlert(kUpdateAlertKey, "New version of Tavi is available.", text,
                          "Download Now",
                          required ? "Download Later (Cancel Backup)" : "Skip This Version");
    // Only the default button, Download Now, goes on; the other answer does nothing.
    if (answer != Alerts::Answer::Default) return;
    // Only a non-empty https address is handed to the desktop.
    if (!isHttps(url)) {
        QVRLogWarning("Not opening the update address, which is not https: %s", url.c_str());
        return;
    }
    if (context_.openURL) context_.openURL(url);
}

void StatusAppController::restartForUpdate() {
    QVRLog("Relaunching for an update");
    if (context_.relaunchAndQuit) context_.relaunchAndQuit();
}

// Windows and commands

void StatusAppController::showStatusWindowActivating(bool activate) {
    // Made on first show and kept, so later shows reuse it.
    if (!statusController_) statusController_ = std::make_unique<StatusWindowController>(*this);
    statusController_->showWindow(activate);
}

void StatusAppController::startBackup() {
    BackupServiceProxy* service = backupService();
    if (!service) {
        // A user the service refuses reads why in the window.
        if (serviceNotRunning()) {
            QVRLogWarning("Could not start a backup: the backup service is not running");
            alerts().runAlert("service-not-running", StatusTexts::kServiceNotRunning,
                              "Tavi cannot back up until it runs. " +
                                  StatusTexts::howToStartService() + "\n\n" + logFilePath() +
                                  " says why it stopped.",
                              "OK");
        }
        return;
    }
    callSent();
    // Not guarded like the status: each request sends its own call.
    service->startBackup(
        [this](const std::optional<std::string>& refusal, const QVRException* failure) {
            startAnswered(refusal, failure);
        });
}

void StatusAppController::startAnswered(const std::optional<std::string>& refusal,
                                        const QVRException* failure) {
    if (failure) {
        QVRLogError("Could not start a backup: %s (%s)", failure->reason().c_str(),
                    failure->name().c_str());
        callFailed(*failure, "start a backup");
        // connected() is read after callFailed, which may have dropped the service; then no second
        // alert is shown.
        if (BackupServiceProxy::unanswered(*failure)) {
            alerts().runAlert("service-not-answering", StatusTexts::kServiceNotAnswering,
                              StatusTexts::notAnsweringStart(), "OK");
        } else if (connected()) {
            alerts().runAlert("start-failed", "Tavi could not start a backup.", failure->reason(),
                              "OK");
        }
        return;
    }
    answered();
    // "" is a run that goes already.
    startRefusal_ = refusal && !refusal->empty() ? refusal : std::nullopt;
    showServiceState();
    if (!startRefusal_) return;
    QVRLogWarning("The backup service refused to start a backup: %s", startRefusal_->c_str());
    alerts().runAlert("start-refused", StatusTexts::kBackupsCannotRun, *startRefusal_, "OK");
}

void StatusAppController::cancelBackup() {
    BackupServiceProxy* service = backupService();
    if (!service) return;
    callSent();
    // The answer itself is ignored; only whether the service replied counts.
    service->cancelBackup([this](const bool&, const QVRException* failure) {
        if (failure) {
            callFailed(*failure, "stop the backup");
        } else {
            answered();
        }
    });
}

void StatusAppController::startBackupWithWindow() {
    showStatusWindow();
    // The start button is clicked only when no backup is followed.
    if (!inBackup_) statusController_->clickStartButton();
}

void StatusAppController::launch(const std::string& program, const char* name) {
    std::string path = context_.programFolder + "/" + program;
    // The file must exist and be executable by this user before it is launched.
    if (access(path.c_str(), X_OK) != 0) {
        QVRLogWarning("Could not find %s at %s", name, QVRLogName(path).c_str());
        return;
    }
    if (!context_.launchProgram || !context_.launchProgram(path)) {
        QVRLogWarning("Could not launch %s", name);
    }
}

void StatusAppController::showConfigurationWindow() {
    launch("tavi", "Tavi");
}

void StatusAppController::showRestoreWindow() {
    launch("tavi-restore", "Tavi Restore");
}

void StatusAppController::showDecryptWindow() {
    launch("tavi-decrypt", "Tavi Decrypt");
}

void StatusAppController::showLogFile() {
    if (context_.openURL) context_.openURL("file://" + logFilePath());
}

void StatusAppController::showHistoryWindow() {
    if (!historyController_) {
        // Opens its own history store, separate from historyStore_, and is kept after the first
        // show.
        historyController_ = std::make_unique<HistoryWindowController>(
            context_.openHistory ? context_.openHistory() : nullptr, context_.delayedCalls,
            context_.settings);
    }
    historyController_->showWindow();
}

void StatusAppController::showAboutPanel() {
    std::optional<std::string> user;
    if (auto config = context_.makeConfiguration ? context_.makeConfiguration() : nullptr) {
        try {
            // A failed read leaves the user empty, which shows an empty line.
            user = config->username();
        } catch (const std::exception&) {
        }
    }
    QMessageBox about;
    about.setWindowTitle("About Tavi Status");
    // Plain text, so a username is never read as markup.
    about.setTextFormat(Qt::PlainText);
    about.setText(QString("Tavi Status %1").arg(kTaviVersion));
    about.setInformativeText(QString::fromStdString(user.value_or("")));
    about.exec();
}

void StatusAppController::uninstall() {
    std::string path = context_.programFolder + "/tavi-uninstall";
    // Both the uninstaller and pkexec must be executable; without pkexec the user is told why.
    if (access(path.c_str(), X_OK) != 0) {
        QVRLog("Could not find uninstaller");
        return;
    }
    if (access(context_.pkexecPath.c_str(), X_OK) != 0) {
        QVRLog("Could not find %s for the uninstaller", QVRLogName(context_.pkexecPath).c_str());
        UninstallCommand::alertWithoutPkexec(alerts(), context_.pkexecPath);
        return;
    }
    QVRLog("Launching uninstaller");
    // A child this program waits for: pkexec refuses a program whose parent is gone, and how
    // it ended is shown here.
    context_.runProgram(path, [this](int status) {
        // Nothing is left for it to show, and its autostart entry no longer starts it.
        if (UninstallCommand::finished(alerts(), context_.pkexecPath, status) && context_.quit) {
            context_.quit();
        }
    });
}

}  // namespace tavi
