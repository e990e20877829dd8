#include "backup/BackupService.h"

#include <sys/utsname.h>

#include <exception>
#include <system_error>

#include "backup/BackupRun.h"
#include "backup/BackupWatcher.h"
#include "backup/BandwidthSettings.h"
#include "backup/ScanCacheUpdater.h"
#include "backup/TemporaryFolderCheck.h"
#include "backup/WatcherService.h"
#include "foundation/AppPaths.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/InterThreadMessaging.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/QVRLogOpener.h"
#include "foundation/QVRLogRotater.h"
#include "foundation/StringAdditions.h"
#include "foundation/SystemInformation.h"
#include "foundation/TestKillPoint.h"
#include "foundation/ThreadUtilities.h"
#include "foundation/Version.h"
#include "model/BackupNotifications.h"
#include "model/Configuration.h"
#include "model/HistoryEntry.h"
#include "model/HistoryStore.h"
#include "model/Manifest.h"
#include "model/SQLiteManifest.h"
#include "model/ScanCache.h"
#include "model/SettingsKeys.h"
#include "platform/mdquery/QueryHost.h"
#include "runtime/RunLoop.h"
#include "runtime/ThreadRecord.h"
#include "transfer/KorvelClient.h"

namespace tavi {

namespace {

constexpr int64_t kExceptionCode = -17;

// A run that failed with only its message (code 0: a search cut short, a folder it could not
// read) is recorded, announced and logged as the failure it is, its message kept.
std::optional<QVRError> asFailure(std::optional<QVRError> error) {
    if (!error || error->code() != 0) return error;
    return QVRError::errorForCode(kExceptionCode, error->userInfo());
}

// The kernel's name, release and build, as the banner shows it.
std::string operatingSystemVersionString() {
    struct utsname name {};
    if (uname(&name) != 0) return "unknown";
    return std::string(name.sysname) + " " + name.release + " " + name.version;
}

BackupService::Date lastRunEnd() {
    try {
        if (auto store = HistoryStore::open()) {
            if (auto entry = store->lastEntry()) return entry->endDate();
        }
    } catch (const std::exception& e) {
        QVRLogError("Could not read the last backup from the history: %s", e.what());
    }
    return std::chrono::system_clock::now();
}

// The deployment values that model code keeps process-wide.
void applyDeploymentSettings() {
    auto deployment = DeploymentSettings::current();
    try {
        Manifest::setStartingHash(deployment->manifestHashStart());
    } catch (const QVRException& e) {
        QVRLogError("%s", e.what());
    }
    try {
        HistoryEntry::setErrorInformationFormat(deployment->errorLinkFormat());
    } catch (const QVRException& e) {
        QVRLogError("%s", e.what());
    }
}

constexpr char kZeroBandwidth[] = "the bandwidth limit in force now is 0 bits per second";
constexpr char kStopping[] = "the service is stopping";
constexpr char kNoAccount[] =
    "no account is stored (as root: TaviBackup auth <username> -, or the Tavi application)";

// A deployment file that someone other than root could have written chooses nothing: no run
// starts until it is mended. The service stays up so that the applications can show why.
std::optional<std::string> deploymentRefusal() {
    const std::string refusal = DeploymentSettings::current()->refusal();
    if (refusal.empty()) return std::nullopt;
    QVRLogError("Backup not started: %s", refusal.c_str());
    return refusal;
}

// Said at the start too, in the log where whoever started the service in the background looks.
void logDeploymentRefusalAtStart() {
    const std::string refusal = DeploymentSettings::current()->refusal();
    if (!refusal.empty()) QVRLogError("Backups cannot run: %s", refusal.c_str());
}

// Without a readable configuration the run reports the failure itself.
bool accountMissing() {
    auto config = Configuration::configuration();
    return config && (!config->username() || !config->password());
}

// The restart request that an installed update left, taken once; cache.db and manifest.db opened
// and kept in `databases`, the earlier restore queue left in manifest.db removed; and the first
// run after every start scans in full.
bool takeStartUpSettings(Configuration::DatabaseHold& databases) {
    bool restart = false;
    try {
        auto config = Configuration::configuration();
        if (!config) return false;
        restart = config->boolSettingForKey(QVRStatusNeedsToRestartForUpdateKey, false);
        if (restart) config->setBoolSetting(false, QVRStatusNeedsToRestartForUpdateKey);
        // The files are made (or checked and recovered) as the service starts, not by the
        // first run or update that needs them, and the runs share these opens.
        databases = config->holdDatabases();
        // Nothing reads an earlier version's shared restore queue any more.
        if (databases.manifest) databases.manifest->removeEarlierRestoreQueue();
        config->setNeedFullScan(true);
    } catch (const std::exception& e) {
        QVRLogError("Could not read the start-up settings: %s", e.what());
    }
    return restart;
}

// A fresh configuration for one remote call; raises when state.db cannot be opened, so the
// caller hears of it.
std::unique_ptr<Configuration> freshConfiguration() {
    auto config = Configuration::configuration();
    if (!config) throw QVRException("ConfigurationError", "The configuration cannot be opened");
    return config;
}

}  // namespace

BackupService::BackupService(Options options) : options_(std::move(options)) {
    applyDeploymentSettings();
    TestKillPoint::reach("service-starting");
    Configuration::DatabaseHold databases;
    bool restart = takeStartUpSettings(databases);
    MutexLock lock(runStateMutex_);
    databases_ = std::move(databases);
    lastBackupTime_ = lastRunEnd();
    tellClientToRestartForUpdate_ = restart;
}

BackupService::~BackupService() {
    joinFinishedBackupThread();
    if (serviceThreadHandle_.joinable()) serviceThreadHandle_.join();
    // Stopped already; the tracker only after the run's thread has ended.
    cacheUpdater_.reset();
    watcher_.reset();
    backupWatcher_.reset();
}

// Lifecycle

void BackupService::startService() {
    serviceThreadHandle_ = std::thread([this] { serviceThread(); });
    MutexLock lock(threadMutex_);
    lock.wait(serviceThreadReady_, [this]() NO_THREAD_SAFETY_ANALYSIS { return serving_; });
}

void BackupService::serviceThread() {
    setThreadName("service");
    if (!startRunning()) {  // stopped before it began
        setStatus(kStatusEnded);
        announceStarted();
        return;
    }
    if (options_.useLogFile) startServiceLogging();
    logBanner();
    logDeploymentRefusalAtStart();
    prepareForInterThreadMessages();
    {
        MutexLock lock(threadMutex_);
        serviceThread_ = ThreadRecord::current();
    }
    startWatchingFileSystem();
    backupWatcher_ = std::make_unique<BackupWatcher>();
    startRemoteInterface();
    announceStarted();
    scheduleNextBackup();
    serveUntilStopped();
    stopWatchingFileSystem();
    remoteInterface_.reset();
    logRotater_.reset();
    setStatus(kStatusEnded);
}

void BackupService::announceStarted() {
    {
        MutexLock lock(threadMutex_);
        serving_ = true;
    }
    serviceThreadReady_.notify_all();
}

void BackupService::startWatchingFileSystem() {
    QVRLog("Starting filesystem watcher");
    if (!options_.watchFileSystem) return;
    watcher_ = std::make_unique<WatcherService>(options_.watcherDeviceOpener
                                                    ? options_.watcherDeviceOpener
                                                    : WatcherService::defaultDeviceOpener());
    // Pointed at the selection before it starts: without root, watching "/" first would mean
    // walking the whole disk.
    try {
        if (auto config = Configuration::configuration()) {
            List folders;
            for (auto& folder : ScanCacheUpdater::watchedFolders(*config)) {
                folders.emplace_back(std::move(folder));
            }
            watcher_->configureWithInfo({{"Include", Value(std::move(folders))}});
        }
    } catch (const std::exception& e) {
        QVRLogError("Could not read the selection: %s", e.what());
    }
    watcher_->start();
    // Nobody is answered before the watch is in place: a client that changes a file as soon as
    // the service answers counts on the watch to see it.
    if (!watcher_->waitUntilSetUp(options_.watchSetUpWait)) {
        QVRLogWarning(
            "The file-system watch is not in place after %.1f seconds; serving without it until "
            "it is",
            std::chrono::duration<double>(options_.watchSetUpWait).count());
    }
    // The sets' live queries follow what the watch sees where it sees whole file systems.
    QueryHost::setSharedChangeFeed(watcher_->changeFeed());
    QVRLog("Starting scan cache updater");
    cacheUpdater_ = std::make_unique<ScanCacheUpdater>(*watcher_, cacheLock_);
    cacheUpdater_->start();
}

void BackupService::stopWatchingFileSystem() {
    if (cacheUpdater_) cacheUpdater_->stop();
    if (!watcher_) return;
    QueryHost::setSharedChangeFeed(nullptr);
    watcher_->stop();
}

void BackupService::startServiceLogging() {
    logOpener_ = std::make_unique<QVRLogOpener>(logFilePath());
    logRotater_ = std::make_unique<QVRLogRotater>(logFilePath(), -1, kLogFileMaxBytes);
}

void BackupService::logBanner() {
    QVRLog("Starting service (%s)", kTaviVersion);
    QVRLog("OS: %s\n", operatingSystemVersionString().c_str());
    QVRLog("Arch: %s\n", GetArchitecture().c_str());
    QVRLog("Mem: %s\n", stringForHumanSizeWithBytes(GetPhysicalMemory()).c_str());
}

void BackupService::startRemoteInterface() {
    QVRLog("Starting backup service");
    try {
        if (options_.remoteInterface) remoteInterface_ = options_.remoteInterface(*this);
    } catch (const std::exception& e) {
        QVRLogError("%s", e.what());
    }
    if (!remoteInterface_) QVRLogError("Error: Could not register backup service connection");
}

void BackupService::serveUntilStopped() {
    // Each slice ends early when something was handled, so a stop request (which posts to
    // this thread) is seen at once.
    while (serviceStatus() == kStatusRunning) {
        RunLoop::current().runOnce(RunLoop::Clock::now() + std::chrono::seconds(1));
    }
}

bool BackupService::stopService() {
    {
        MutexLock lock(backupLock_);
        stopping_ = true;
    }
    cancelBackup();
    bool runEnded = waitForRunToEnd();
    if (!runEnded) {
        QVRLogWarning("Backup thread did not stop after %f seconds of waiting, exiting anyway",
                      kStopWaits * options_.stopWaitStep.count() / 1000.0);
    }
    bool serviceEnded = true;
    if (serviceThreadHandle_.joinable()) {
        requestStop();
        performOnServiceThread([] {});
        serviceEnded =
            waitForStatusOtherThan(kStatusStopRequested, kStopWaits * options_.stopWaitStep);
        if (serviceEnded) {
            serviceThreadHandle_.join();
        } else {
            QVRLogWarning(
                "Backup service thread did not end after %f seconds of waiting, exiting anyway",
                kStopWaits * options_.stopWaitStep.count() / 1000.0);
        }
    }
    if (runEnded) joinFinishedBackupThread();
    return runEnded && serviceEnded;
}

bool BackupService::waitForRunToEnd() {
    MutexLock lock(backupLock_);
    for (int wait = 0; wait < kStopWaits && runClaimed_; ++wait) {
        lock.waitFor(runReleased_, options_.stopWaitStep,
                     [this]() NO_THREAD_SAFETY_ANALYSIS { return !runClaimed_; });
    }
    return !runClaimed_;
}

int8_t BackupService::serviceStatus() {
    MutexLock lock(statusMutex_);
    return serviceStatus_;
}

void BackupService::setStatus(int8_t status) {
    {
        MutexLock lock(statusMutex_);
        serviceStatus_ = status;
    }
    statusChanged_.notify_all();
}

void BackupService::requestStop() {
    {
        MutexLock lock(statusMutex_);
        // A thread that ended (after an earlier stop gave up waiting for it) stays ended.
        if (serviceStatus_ == kStatusEnded) return;
        serviceStatus_ = kStatusStopRequested;
    }
    statusChanged_.notify_all();
}

bool BackupService::startRunning() {
    {
        MutexLock lock(statusMutex_);
        if (serviceStatus_ != kStatusNew) return false;
        serviceStatus_ = kStatusRunning;
    }
    statusChanged_.notify_all();
    return true;
}

bool BackupService::waitForStatusOtherThan(int8_t status, std::chrono::milliseconds timeout) {
    MutexLock lock(statusMutex_);
    return lock.waitFor(statusChanged_, timeout, [&]() NO_THREAD_SAFETY_ANALYSIS {
        return serviceStatus_ != status;
    });
}

bool BackupService::performOnServiceThread(std::function<void()> call) {
    std::shared_ptr<ThreadRecord> thread;
    {
        MutexLock lock(threadMutex_);
        thread = serviceThread_;
    }
    if (!thread) return false;
    try {
        performInThread(thread, std::move(call));
        return true;
    } catch (const QVRException&) {
        // The service thread has ended: nobody is left to serve the call.
        return false;
    }
}

// Remote methods

bool BackupService::startBackup() {
    return !tryStartBackup(false);
}

std::optional<std::string> BackupService::startBackupNamingRefusal() {
    return tryStartBackup(true);
}

std::optional<std::string> BackupService::tryStartBackup(bool needAccount) {
    if (backupRunning()) return refuseSecondStart();
    if (auto refusal = deploymentRefusal()) return refusal;
    if (!bandwidthAllowsBackup()) return kZeroBandwidth;
    if (needAccount && accountMissing()) return kNoAccount;
    if (auto refusal = claimRun()) return refusal;
    joinFinishedBackupThread();
    try {
        MutexLock lock(backupLock_);
        backupThread_ = std::thread([this] { backupThread(); });
    } catch (const std::system_error& e) {
        failRunWithoutThread(e.what());
    }
    return std::nullopt;
}

bool BackupService::bandwidthAllowsBackup() {
    auto config = Configuration::configuration();
    // Without a readable configuration the run reports the failure itself.
    if (!config) return true;
    return bandwidthThrottlingHelperWithConfig(*config)->currentBitsPerSecond() != 0;
}

std::optional<std::string> BackupService::claimRun() {
    MutexLock lock(backupLock_);
    if (runClaimed_) return refuseSecondStart();
    if (stopping_) return kStopping;
    runClaimed_ = true;
    // Cleared with the claim, not later and not in the new thread: a cancel from anyone who has
    // seen the run claimed, or from the stop (which sets stopping_ first), ends it.
    globalBackupCancelled = false;
    return std::nullopt;
}

std::string BackupService::refuseSecondStart() {
    QVRLog("Backup already running");
    return "";
}

void BackupService::releaseRun() {
    {
        MutexLock lock(backupLock_);
        runClaimed_ = false;
    }
    runReleased_.notify_all();
}

void BackupService::joinFinishedBackupThread() {
    std::thread finished;
    {
        MutexLock lock(backupLock_);
        finished = std::move(backupThread_);
    }
    // A thread whose run is released only schedules the next run and ends.
    if (finished.joinable()) finished.join();
}

bool BackupService::cancelBackup() {
    globalBackupCancelled = true;
    return true;
}

bool BackupService::backupRunning() {
    MutexLock lock(backupLock_);
    return runClaimed_;
}

void BackupService::triggerFullScan() {
    freshConfiguration()->setNeedFullScan(true);
}

std::string BackupService::watchProblem() {
    return watcher_ ? watcher_->watchProblem() : "";
}

void BackupService::setUsername(const std::string& username) {
    freshConfiguration()->setUsername(username);
}

void BackupService::setPassword(const std::string& password) {
    freshConfiguration()->setPassword(password);
}

std::optional<std::string> BackupService::setTemporaryDirectory(
    const std::optional<std::string>& folder) {
    if (folder) {
        if (auto problem = temporaryFolderProblem(*folder)) return problem;
    }
    freshConfiguration()->setSetting(folder ? SQLiteValue(*folder) : SQLiteValue(),
                                     QVRTemporaryFilesDirectoryKey);
    return std::nullopt;
}

void BackupService::configDidChange() {
    if (!backupRunning()) return;
    MutexLock lock(runStateMutex_);
    if (korvel_) korvel_->updateConfigOptions();
}

void BackupService::rescheduleNextBackup() {
    scheduleNextBackup();
}

std::optional<BackupStatus> BackupService::backupStatus() {
    return backupWatcher_ ? backupWatcher_->status() : std::nullopt;
}

void BackupService::reloadConfiguration() {
    if (cacheUpdater_) {
        cacheUpdater_->stop();
        TestKillPoint::reach("updater-stopped-for-reload");
        cacheUpdater_->start();
    }
    freshConfiguration()->setBoolSetting(false, QVRReloadWatcherConfigKey);
}

bool BackupService::cachedLocked() {
    return cacheLock_.isLocked();
}

bool BackupService::takeRestartForUpdateRequest() {
    MutexLock lock(runStateMutex_);
    bool restart = tellClientToRestartForUpdate_;
    tellClientToRestartForUpdate_ = false;
    return restart;
}

bool BackupService::onServiceThread() {
    MutexLock lock(threadMutex_);
    return serviceThread_ == ThreadRecord::current();
}

void BackupService::sendNotificationToClients(ClientNotification notification) {
    if (!onServiceThread()) {
        performOnServiceThread([this, n = std::move(notification)]() mutable {
            sendNotificationToClients(std::move(n));
        });
        return;
    }
    if (remoteInterface_) remoteInterface_->notifyClients(notification);
}

void BackupService::scheduleNextBackup() {
    if (!onServiceThread()) {
        performOnServiceThread([this] { scheduleNextBackup(); });
        return;
    }
    RunLoop& loop = RunLoop::current();
    loop.cancelTimer(scheduledBackupTimer_);
    scheduledBackupTimer_ = 0;
    try {
        auto next = schedule_.scheduleNextBackup(*freshConfiguration(), lastBackupTime(),
                                                 std::chrono::system_clock::now(),
                                                 backupRunning());
        if (!next) return;
        bool check = next->checkIdleAndLoad;
        scheduledBackupTimer_ =
            loop.addDateTimer(next->date, [this, check] { startScheduledBackup(check); });
    } catch (const std::exception& e) {
        QVRLogError("Could not schedule the next backup: %s", e.what());
    }
}

void BackupService::startScheduledBackup(bool checkIdleAndLoad) {
    scheduledBackupTimer_ = 0;
    auto cpuLoad = options_.cpuLoad ? options_.cpuLoad : [] { return GetCPULoad(); };
    auto secondsIdle = options_.secondsIdle ? options_.secondsIdle : [] { return GetSecondsIdle(); };
    bool started = false;
    try {
        started = schedule_.mayStartScheduledBackup(*freshConfiguration(), checkIdleAndLoad,
                                                    cpuLoad, secondsIdle) &&
                  startBackup();
    } catch (const std::exception& e) {
        QVRLogError("Could not start the scheduled backup: %s", e.what());
    }
    // A run schedules the next one when it ends.
    if (!started) scheduleNextBackup();
}

BackupService::Date BackupService::lastBackupTime() {
    MutexLock lock(runStateMutex_);
    return lastBackupTime_;
}

void BackupService::setKorvel(std::shared_ptr<KorvelClient> korvel) {
    MutexLock lock(runStateMutex_);
    korvel_ = std::move(korvel);
}

// The run's frame

void BackupService::backupThread() {
    setThreadName("backup");
    QVRLog("Starting backup");
    postToClientsAndLocally(QVRBackupStartedNotification, nullptr);
    postToClientsAndLocally(QVRBackupCheckingForUpdateNotification, nullptr);
    QVRLog("Checking for update");
    std::optional<QVRError> error;
    if (!options_.checkForUpdate || options_.checkForUpdate()) {
        error = runRecorded([this] { return runGuarded(); });
    }
    endRun(error);
}

void BackupService::failRunWithoutThread(const std::string& reason) {
    QVRLogError("Backup failed: its thread could not be started: %s", reason.c_str());
    postToClientsAndLocally(QVRBackupStartedNotification, nullptr);
    endRun(runRecorded([] { return QVRError::errorForCode(kExceptionCode); }));
}

std::optional<QVRError> BackupService::runRecorded(
    const std::function<std::optional<QVRError>()>& run) {
    HistoryEntry entry;
    entry.startObservingCurrentBackup();
    std::optional<QVRError> error = asFailure(run());
    TestKillPoint::reach("run-ended");
    recordInHistory(entry, error);
    QVRLog("Finished backup (%s)",
           error ? QVRError::messageForCode(error->code()).c_str() : "Success");
    return error;
}

void BackupService::endRun(const std::optional<QVRError>& error) {
    {
        MutexLock lock(runStateMutex_);
        lastBackupTime_ = std::chrono::system_clock::now();
    }
    postToClientsAndLocally(QVRBackupFinishedNotification, error ? &*error : nullptr);
    releaseRun();
    scheduleNextBackup();
}

std::optional<QVRError> BackupService::runGuarded() {
    try {
        // The run's waits are served by this thread's loop; one made without its wake
        // descriptor (descriptors ran out) fails this run, and the next run's thread tries again.
        if (auto problem = RunLoop::current().wakeProblem()) {
            QVRLogError("Backup failed: %s", problem->c_str());
            return QVRError::errorForCode(kExceptionCode);
        }
        watchAgainOrScanInFull();
        return options_.run ? options_.run(*this) : doBackup();
    } catch (const std::exception& e) {
        QVRLogError("Unhandled exception in backup: %s", e.what());
    } catch (...) {
        QVRLogError("Unhandled exception in backup: %s", "unknown exception");
    }
    return QVRError::errorForCode(kExceptionCode);
}

// Without a watch nothing tells the catalogue of a change, so each run compares everything, as a
// full scan does; a watch opened here sees what changes from now on, not what changed before.
void BackupService::watchAgainOrScanInFull() {
    if (!watcher_ || watcher_->watchProblem().empty()) return;
    if (watcher_->watchAgain()) watcher_->waitUntilSetUp(options_.watchSetUpWait);
    const std::string problem = watcher_->watchProblem();
    if (problem.empty()) {
        QVRLog("Watching the file system again; this backup looks at every file");
    } else {
        QVRLogWarning("Not watching the file system (%s); this backup looks at every file",
                      problem.c_str());
    }
    freshConfiguration()->setNeedFullScan(true);
}

void BackupService::recordInHistory(HistoryEntry& entry, const std::optional<QVRError>& error) {
    // The run's end must still be announced and released when history.db fails.
    try {
        entry.stopObservingCurrentBackupWithError(error ? &*error : nullptr);
    } catch (const std::exception& e) {
        QVRLogError("Could not record the backup in the history: %s", e.what());
    }
}

void BackupService::postToClientsAndLocally(const char* name, const QVRError* error) {
    if (std::string_view(name) == QVRBackupFinishedNotification) {
        postBackupFinished(this, error);
    } else {
        postBackupNotification(name, this);
    }
    ClientNotification notification{name, {}, {}};
    if (error) notification.error = *error;
    sendNotificationToClients(std::move(notification));
}

void BackupService::holdDatabases(Configuration& config) {
    Configuration::DatabaseHold current = config.holdDatabases();
    {
        MutexLock lock(runStateMutex_);
        std::swap(databases_, current);
    }
    // The files held before are let go of outside the lock: closing one may wait for its disk.
}

std::optional<QVRError> BackupService::doBackup() {
    BackupRun::Service service;
    service.cacheLock = &cacheLock_;
    service.sender = this;
    service.setKorvel = [this](std::shared_ptr<KorvelClient> korvel) { setKorvel(korvel); };
    service.reloadWatcher = [this] { performOnServiceThread([this] { reloadConfiguration(); }); };
    service.holdPower = options_.holdPowerForRun;
    service.keepDatabases = [this](Configuration& config) { holdDatabases(config); };
    return BackupRun(std::move(service)).run();
}

}  // namespace tavi
