#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "backup/BackupSchedule.h"
#include "model/BackupStatus.h"
#include "model/ClientNotification.h"
#include "backup/RemoteInterface.h"
#include "backup/ScanCacheLock.h"
#include "backup/WatcherService.h"
#include "foundation/Mutex.h"
#include "foundation/QVRError.h"
#include "model/Configuration.h"

namespace tavi {

class BackupWatcher;
class HistoryEntry;
class KorvelClient;
class QVRLogOpener;
class QVRLogRotater;
class ScanCacheUpdater;
class ThreadRecord;

// The backup service: the "service" thread that serves the remote methods, the timers and
// the messages of other threads one at a time; the backup run's frame on a "backup" thread
// of its own; the scan-cache lock; the orderly stop.
//
// Threads: the object is made, started, stopped and destroyed on the main thread. The remote
// interface calls the remote methods on the service thread, and once startService has
// returned each of them is also safe from any other thread; reloadConfiguration and
// startScheduledBackup belong to the service thread. sendNotificationToClients and
// scheduleNextBackup hand themselves to the service thread when called elsewhere, without
// waiting.
//
// A run is claimed when startBackup accepts it and released at the end of its thread, so
// backupRunning, the stop's wait and a second startBackup all see it from the moment it is
// accepted, and a cancel that arrives before its thread runs still ends it.
class BackupService {
  public:
    enum ServiceStatus : int8_t {
        kStatusNew = 0,
        kStatusRunning = 1,
        kStatusStopRequested = 2,
        kStatusEnded = 3,
    };

    using Date = std::chrono::system_clock::time_point;
    // Made on the service thread once it runs; nullptr or an exception means that no client
    // can reach the service (logged), which goes on without a remote interface.
    using RemoteInterfaceFactory = std::function<std::unique_ptr<RemoteInterface>(BackupService&)>;
    // The run itself, on the backup thread: its error, or nothing after a successful run.
    using RunBody = std::function<std::optional<QVRError>(BackupService&)>;

    struct Options {
        RemoteInterfaceFactory remoteInterface;
        // doBackup() when empty.
        RunBody run;
        // Whether a run may go on to back up (backup/UpdateCheck.h); every run may when empty.
        std::function<bool()> checkForUpdate;
        // What a run holds to keep the machine from sleeping or shutting down under it
        // (backup/BackupRun.h); none: runs go on without.
        std::function<std::shared_ptr<void>()> holdPowerForRun;
        // The service thread points standard error at the shared log and keeps it rotated.
        bool useLogFile = true;
        // The file-system watcher and the scan-cache updater run while the service does.
        bool watchFileSystem = true;
        // Makes the watcher's event device; WatcherService's own when empty.
        WatcherService::DeviceOpener watcherDeviceOpener;
        // How long the start waits for the watch before it answers without one (logged): a
        // device that does not open (a file system that hangs) must not keep every caller out.
        std::chrono::milliseconds watchSetUpWait = std::chrono::seconds(60);
        // What a scheduled start with the idle check measures: the processor load in percent
        // (GetCPULoad, which takes a second) and the user's idle time (GetSecondsIdle).
        std::function<float()> cpuLoad;
        std::function<int64_t()> secondsIdle;
        // Each stop wait polls this often, at most ten times.
        std::chrono::milliseconds stopWaitStep = std::chrono::seconds(1);
    };

    static constexpr int kStopWaits = 10;
    static constexpr int64_t kLogFileMaxBytes = 5000000;

    // Ready, not started: the last backup time from history.db (now when it holds no run),
    // the restart-for-update request taken from the settings, the next run made a full scan.
    explicit BackupService(Options options);
    // Only after stopService has answered true (or without startService).
    ~BackupService();
    BackupService(const BackupService&) = delete;
    BackupService& operator=(const BackupService&) = delete;

    // Starts the service thread and returns once it serves: the watcher, the updater, the
    // progress tracker and the remote interface are running. The remote interface is made only
    // once the watcher's device is open (or failed to open, or watchSetUpWait passed), so a
    // change made by anyone the service answered is seen by the watch.
    void startService();
    // The orderly stop, on the main thread: cancels a run and waits for it, then ends the
    // service thread and waits for that. False (logged) when either did not end within its
    // waits; the caller must then leave the process without destroying this object.
    bool stopService();
    int8_t serviceStatus() EXCLUDES(statusMutex_);

    // Remote methods.
    // False while a run is claimed, while the service stops, or while the bandwidth in force
    // is 0 bits per second; otherwise clears the cancel flag and starts the run's thread.
    bool startBackup() EXCLUDES(backupLock_);
    // startBackup for a caller that shows why it was refused: nothing once the run started,
    // else the reason ("" while a run is claimed). It also refuses while no account is
    // stored, where startBackup starts a run that records that failure.
    std::optional<std::string> startBackupNamingRefusal() EXCLUDES(backupLock_);
    // Sets the process-wide cancel flag; always true. startBackup clears the flag as it claims
    // the run, so a cancel made once the run is seen claimed (backupRunning) is never lost.
    bool cancelBackup();
    bool backupRunning() EXCLUDES(backupLock_);
    // A copy of the running backup's progress; nothing between runs.
    std::optional<BackupStatus> backupStatus();
    void triggerFullScan();
    // Why changes may go unseen between runs (WatcherService::watchProblem); "" while the watch
    // is in place, and in a service made without a watcher.
    std::string watchProblem();
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);
    // Nothing stores no folder (the system's temporary folder). A folder that fails the check
    // of backup/TemporaryFolderCheck.h is refused: the reason comes back and nothing is stored.
    std::optional<std::string> setTemporaryDirectory(const std::optional<std::string>& folder);
    // Hands the changed bandwidth settings to the run's storage-server client, if a run has one.
    void configDidChange() EXCLUDES(backupLock_, runStateMutex_);
    void rescheduleNextBackup();
    bool cachedLocked();
    // True once: whether the next client to register must relaunch after an update.
    bool takeRestartForUpdateRequest();
    // Not remote: restarts the scan-cache updater, which reads the selection anew, and stores
    // NO for "QVRReloadWatcherConfigKey". Service thread.
    void reloadConfiguration();

    // The scan-cache lock of the service's own threads; never reachable remotely.
    ScanCacheLock& cacheLock() { return cacheLock_; }

    // To the registered clients, through the service thread.
    void sendNotificationToClients(ClientNotification notification) EXCLUDES(threadMutex_);
    // Replaces the pending scheduled start with the next one (backup/BackupSchedule.h), on a
    // wall-clock timer of the service thread, so it fires on time after a suspend or a clock
    // change; both modes off leave none. Runs on the service thread.
    void scheduleNextBackup() EXCLUDES(threadMutex_);
    // The timer's action: starts a run when the machine is idle enough (for an automatic
    // date) and the run may start; otherwise schedules again. Service thread.
    void startScheduledBackup(bool checkIdleAndLoad);

    // What the run shares with the service thread.
    Date lastBackupTime() EXCLUDES(runStateMutex_);
    void setKorvel(std::shared_ptr<KorvelClient> korvel) EXCLUDES(runStateMutex_);

    // The run (backup/BackupRun.h) with this service's scan-cache lock, storage-client field
    // and service thread.
    std::optional<QVRError> doBackup();

  private:
    // Holds `config`'s opens of cache.db and manifest.db in place of the ones held before.
    void holdDatabases(Configuration& config) EXCLUDES(runStateMutex_);
    void serviceThread();
    void startServiceLogging();
    void logBanner();
    void startWatchingFileSystem();
    void stopWatchingFileSystem();
    void startRemoteInterface();
    // Before each run: a service without a watch tries to watch again, and the run scans in full,
    // since changes made meanwhile went unseen. On the run's thread.
    void watchAgainOrScanInFull();
    void announceStarted() EXCLUDES(threadMutex_);
    bool onServiceThread() EXCLUDES(threadMutex_);
    void serveUntilStopped() EXCLUDES(statusMutex_);
    void setStatus(int8_t status) EXCLUDES(statusMutex_);
    bool startRunning() EXCLUDES(statusMutex_);
    void requestStop() EXCLUDES(statusMutex_);
    bool waitForStatusOtherThan(int8_t status, std::chrono::milliseconds timeout)
        EXCLUDES(statusMutex_);
    bool waitForRunToEnd() EXCLUDES(backupLock_);
    // Nothing once the run started, else why not.
    std::optional<std::string> tryStartBackup(bool needAccount) EXCLUDES(backupLock_);
    bool bandwidthAllowsBackup();
    std::optional<std::string> claimRun() EXCLUDES(backupLock_);
    // Logs that a second start is refused while a run holds the claim; its reason, "".
    static std::string refuseSecondStart();
    void releaseRun() EXCLUDES(backupLock_);
    void joinFinishedBackupThread() EXCLUDES(backupLock_);
    void backupThread();
    // Threads ran out: the claimed run fails on the calling thread, logged with `reason` and
    // recorded, and the next start may try again.
    void failRunWithoutThread(const std::string& reason);
    // Runs `run` as an entry of the history, records its end and logs it; its error.
    std::optional<QVRError> runRecorded(const std::function<std::optional<QVRError>()>& run);
    void endRun(const std::optional<QVRError>& error) EXCLUDES(backupLock_);
    std::optional<QVRError> runGuarded();
    void recordInHistory(HistoryEntry& entry, const std::optional<QVRError>& error);
    void postToClientsAndLocally(const char* name, const QVRError* error);
    bool performOnServiceThread(std::function<void()> call) EXCLUDES(threadMutex_);

    ANY_THREAD
    const Options options_;
    ScanCacheLock cacheLock_;

    // The run's claim: held from startBackup's acceptance to the end of its thread.
    Mutex backupLock_;
    std::condition_variable runReleased_;
    bool runClaimed_ GUARDED_BY(backupLock_) = false;
    bool stopping_ GUARDED_BY(backupLock_) = false;
    std::thread backupThread_ GUARDED_BY(backupLock_);

    Mutex statusMutex_;
    std::condition_variable statusChanged_;
    int8_t serviceStatus_ GUARDED_BY(statusMutex_) = kStatusNew;

    // What the run replaces and the service thread reads.
    Mutex runStateMutex_;
    Date lastBackupTime_ GUARDED_BY(runStateMutex_);
    std::shared_ptr<KorvelClient> korvel_ GUARDED_BY(runStateMutex_);
    bool tellClientToRestartForUpdate_ GUARDED_BY(runStateMutex_) = false;

    Mutex threadMutex_;
    std::condition_variable serviceThreadReady_;
    std::shared_ptr<ThreadRecord> serviceThread_ GUARDED_BY(threadMutex_);
    bool serving_ GUARDED_BY(threadMutex_) = false;

    // Opened by the constructor and replaced by each run's, let go of with the object: the runs
    // share these opens of cache.db and manifest.db instead of checking the files again, and a
    // file removed or replaced meanwhile is checked by the one run that first opens it.
    Configuration::DatabaseHold databases_ GUARDED_BY(runStateMutex_);

    // Made by startService, joined by stopService (main thread only).
    OWNING_THREAD_ONLY
    std::thread serviceThreadHandle_;
    std::unique_ptr<QVRLogOpener> logOpener_;

    // Made by the service thread before it serves, which alone uses them but for the watcher's
    // members that are safe from any thread (its problem and its retry, from remote calls and
    // the run); they live as long as the object, so nothing a stopped thread left behind
    // outlives them.
    OWNING_THREAD_ONLY
    std::unique_ptr<WatcherService> watcher_;
    std::unique_ptr<ScanCacheUpdater> cacheUpdater_;
    // Its handlers run on the run's threads and take its own lock.
    std::unique_ptr<BackupWatcher> backupWatcher_;

    // The service thread's own.
    OWNING_THREAD_ONLY
    std::unique_ptr<QVRLogRotater> logRotater_;
    std::unique_ptr<RemoteInterface> remoteInterface_;
    BackupSchedule schedule_;
    uint64_t scheduledBackupTimer_ = 0;
};

}  // namespace tavi
