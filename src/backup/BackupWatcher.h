#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/BackupStatus.h"
#include "backup/RateCalculator.h"
#include "foundation/Mutex.h"
#include "runtime/NotificationCenter.h"

namespace tavi {

class RunLoop;

// Keeps the progress record of the running backup from the run's
// notifications (model/BackupNotifications.h): the phase, the upload
// sub-state, the current files, the totals and three transfer rates. Clients
// get a copy through status().
//
// A rate is the rate its bar moves at: every forward move of the bar is a
// sample (bytes on the wire, and also files the server already holds and the
// end's fill), taken back bytes are not (the bar falls, nothing flows). A
// bar's clock starts when its worker does, so the scan before it does not
// thin the first window.
//
// Threading: the handlers run on whichever thread posts ("backup", "prepare",
// "send"), status() on any thread; each takes the watcher's lock for all its
// work and calls out to nothing while holding it. The rate timer runs on the
// run loop of the thread that posts the run's start, and fires while that
// thread runs its loop; the run's end stops it (from another thread, by a
// call posted to that loop).
//
// Lifetime: the service makes one and keeps it until it exits. Destroy it
// when no run is going, or on the run's thread: the timer refers to it.
class BackupWatcher {
  public:
    static constexpr int32_t kPrepareSamples = 1024;
    static constexpr int32_t kSendSamples = 65536;
    static constexpr double kPrepareWindow = 5.0;
    static constexpr double kSendWindow = 20.0;
    static constexpr double kTotalWindow = 60.0;
    static constexpr double kRateInterval = 0.75;

    // Registers its handlers with `center`; the clock times the rate samples.
    explicit BackupWatcher(NotificationCenter& center = NotificationCenter::defaultCenter(),
                           RateCalculator::Clock clock = RateCalculator::steadyClock());
    // Removes the handlers and stops the rate timer.
    ~BackupWatcher();
    BackupWatcher(const BackupWatcher&) = delete;
    BackupWatcher& operator=(const BackupWatcher&) = delete;

    // A copy of the running backup's record; nothing between runs.
    std::optional<BackupStatus> status() EXCLUDES(backupStatusLock_);
    // The timer's work: the prepare rate over kPrepareWindow, the send rate
    // over kSendWindow and the total rate over kTotalWindow go into the
    // record, then both calculators take a sample of 0 bytes so the rates
    // fall while nothing flows.
    void updateRates() EXCLUDES(backupStatusLock_);

  private:
    using Handler = void (BackupWatcher::*)(const Notification&);
    struct Registration;
    static const std::vector<Registration>& registrations();

    // One per notification; each runs under the lock.
    void backupStarted(const Notification&) REQUIRES(backupStatusLock_);
    void backupFinished(const Notification&) REQUIRES(backupStatusLock_);
    void scanStarted(const Notification&) REQUIRES(backupStatusLock_);
    void getManifestHashStarted(const Notification&) REQUIRES(backupStatusLock_);
    void getManifestStarted(const Notification&) REQUIRES(backupStatusLock_);
    void buildBackupSetStarted(const Notification&) REQUIRES(backupStatusLock_);
    void buildBackupSetFinished(const Notification&) REQUIRES(backupStatusLock_);
    void threadsStarted(const Notification&) REQUIRES(backupStatusLock_);
    void threadsFinished(const Notification&) REQUIRES(backupStatusLock_);
    void preparingFile(const Notification&) REQUIRES(backupStatusLock_);
    void filePrepared(const Notification&) REQUIRES(backupStatusLock_);
    void sendingFile(const Notification&) REQUIRES(backupStatusLock_);
    void fileSent(const Notification&) REQUIRES(backupStatusLock_);
    void bytesPrepared(const Notification&) REQUIRES(backupStatusLock_);
    void bytesSent(const Notification&) REQUIRES(backupStatusLock_);
    void changeBytesToPrepare(const Notification&) REQUIRES(backupStatusLock_);
    void changeBytesToSend(const Notification&) REQUIRES(backupStatusLock_);
    void allFilesPrepared(const Notification&) REQUIRES(backupStatusLock_);
    void allFilesSent(const Notification&) REQUIRES(backupStatusLock_);
    void waitingForAcks(const Notification&) REQUIRES(backupStatusLock_);
    void sendingPatchList(const Notification&) REQUIRES(backupStatusLock_);
    void fileAlreadyOnServer(const Notification&) REQUIRES(backupStatusLock_);

    void setPhase(int32_t status) REQUIRES(backupStatusLock_);
    void setSendStatus(int32_t sendStatus) REQUIRES(backupStatusLock_);
    void startRateTimer() REQUIRES(backupStatusLock_);
    // The upload's first offer or file starts the send rate's clock.
    void beginSending() REQUIRES(backupStatusLock_);
    // Each moves its bar by `bytes`; a forward move is also a rate sample.
    void countPrepared(int64_t bytes) REQUIRES(backupStatusLock_);
    void countSent(int64_t bytes) REQUIRES(backupStatusLock_);
    void stopRateTimer() REQUIRES(backupStatusLock_);

    Mutex backupStatusLock_;
    std::optional<BackupStatus> currentBackupStatus_ GUARDED_BY(backupStatusLock_);
    RateCalculator prepareRateCalculator_ GUARDED_BY(backupStatusLock_);
    RateCalculator sendRateCalculator_ GUARDED_BY(backupStatusLock_);
    // The repeating rate timer (0: none) and the loop it runs on.
    uint64_t rateTimer_ GUARDED_BY(backupStatusLock_) = 0;
    std::weak_ptr<RunLoop> rateTimerLoop_ GUARDED_BY(backupStatusLock_);

    ANY_THREAD
    NotificationCenter& center_;
    // Set in the constructor, read in the destructor.
    std::vector<uint64_t> observerTokens_;
};

}  // namespace tavi
