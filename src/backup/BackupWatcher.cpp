/*
 * Turns a backup run's notifications into a progress record that status() hands out as a copy. The
 * constructor subscribes one lambda per table entry, and each lambda runs its member handler under
 * backupStatusLock_, so handlers never overlap each other or the timer's updateRates.
 * backupStarted creates the record and starts a repeating rate timer; backupFinished stops the
 * timer and drops the record, and no handler changes the record again until the next start. Byte
 * notifications go through countPrepared and countSent, which move the totals and feed the two
 * rate calculators that updateRates reads.
 */
#include "backup/BackupWatcher.h"

#include "model/BackupNotifications.h"
#include "runtime/RunLoop.h"

namespace tavi {

// Pairs a notification name with the member handler the constructor subscribes for it.
struct BackupWatcher::Registration {
    const char* name;
    Handler handler;
};

const std::vector<BackupWatcher::Registration>& BackupWatcher::registrations() {
    // As a function-local static, the table is built once, on first use, and the language makes
    // that first build thread-safe; it has 22 entries, one for each handler the header declares.
    static const std::vector<Registration> kRegistrations = {
        {QVRBackupStartedNotification, &BackupWatcher::backupStarted},
        {QVRBackupFinishedNotification, &BackupWatcher::backupFinished},
        {QVRBackupScanStartedNotification, &BackupWatcher::scanStarted},
        {QVRBackupGetManifestHashStartedNotification, &BackupWatcher::getManifestHashStarted},
        {QVRBackupGetManifestStartedNotification, &BackupWatcher::getManifestStarted},
        {QVRBackupBuildBackupSetStartedNotification, &BackupWatcher::buildBackupSetStarted},
        {QVRBackupBuildBackupSetFinishedNotification, &BackupWatcher::buildBackupSetFinished},
        {QVRBackupPrepareSendThreadsStartedNotification, &BackupWatcher::threadsStarted},
        {QVRBackupPrepareSendThreadsFinishedNotification, &BackupWatcher::threadsFinished},
        {QVRBackupPrepareFileStartedNotification, &BackupWatcher::preparingFile},
        {QVRBackupPrepareFileFinishedNotification, &BackupWatcher::filePrepared},
        {QVRBackupSendFileStartedNotification, &BackupWatcher::sendingFile},
        {QVRBackupSendFileFinishedNotification, &BackupWatcher::fileSent},
        {QVRBackupBytesPreparedNotification, &BackupWatcher::bytesPrepared},
        {QVRBackupBytesSentNotification, &BackupWatcher::bytesSent},
        {QVRBackupChangeBytesToPrepareNotification, &BackupWatcher::changeBytesToPrepare},
        {QVRBackupChangeBytesToSendNotification, &BackupWatcher::changeBytesToSend},
        {QVRBackupAllFilesPreparedNotification, &BackupWatcher::allFilesPrepared},
        {QVRBackupAllFilesSentNotification, &BackupWatcher::allFilesSent},
        {QVRBackupWaitingForAcksNotification, &BackupWatcher::waitingForAcks},
        {QVRBackupSendPatchListStartedNotification, &BackupWatcher::sendingPatchList},
        {QVRBackupFileAlreadyOnServerNotification, &BackupWatcher::fileAlreadyOnServer},
    };
    return kRegistrations;
}

BackupWatcher::BackupWatcher(NotificationCenter& center, RateCalculator::Clock clock)
    : prepareRateCalculator_(kPrepareSamples, clock),
      sendRateCalculator_(kSendSamples, clock),
      center_(center) {
    for (const Registration& registration : registrations()) {
        // Each token is kept so the destructor can unsubscribe it; the lambda captures this, so
        // those subscriptions must end before the watcher goes.
        observerTokens_.push_back(center_.addObserver(
            registration.name, nullptr,
            [this, handler = registration.handler](const Notification& notification) {
                // The lock is taken here for every handler, which is why the handlers themselves
                // take no lock and may call each other's helpers freely.
                MutexLock lock(backupStatusLock_);
                (this->*handler)(notification);
            }));
    }
}

BackupWatcher::~BackupWatcher() {
    // Unsubscribing comes first, so a later backupStarted through this center cannot start a new
    // timer after stopRateTimer below.
    for (uint64_t token : observerTokens_) center_.removeObserver(token);
    MutexLock lock(backupStatusLock_);
    stopRateTimer();
}

std::optional<BackupStatus> BackupWatcher::status() {
    MutexLock lock(backupStatusLock_);
    return currentBackupStatus_;
}

// Runs on the timer's loop thread, outside any handler, so it takes the lock itself.
void BackupWatcher::updateRates() {
    MutexLock lock(backupStatusLock_);
    if (currentBackupStatus_) {
        currentBackupStatus_->prepareBytesPerSecond =
            prepareRateCalculator_.rateForTimeInterval(kPrepareWindow);
        currentBackupStatus_->sendBytesPerSecond =
            sendRateCalculator_.rateForTimeInterval(kSendWindow);
        // The total rate reads the send calculator too, only over the longer window.
        currentBackupStatus_->totalBytesPerSecond =
            sendRateCalculator_.rateForTimeInterval(kTotalWindow);
    }
    // The zero samples are taken even without a record.
    prepareRateCalculator_.sample(0);
    sendRateCalculator_.sample(0);
}

void BackupWatcher::startRateTimer() {
    // Cancels any earlier timer first, so a second backupStarted never leaves two timers firing.
    stopRateTimer();
    std::shared_ptr<RunLoop> loop = RunLoop::currentShared();
    rateTimer_ = loop->addTimer(kRateInterval, true, [this] { updateRates(); });
    // Held weakly, so the watcher does not keep the loop alive; if the loop is gone, stopRateTimer
    // just forgets the id.
    rateTimerLoop_ = loop;
}

void BackupWatcher::stopRateTimer() {
    // A timer id of 0 means no timer is running.
    if (rateTimer_ == 0) return;
    if (std::shared_ptr<RunLoop> loop = rateTimerLoop_.lock()) {
        if (loop == RunLoop::currentShared()) {
            loop->cancelTimer(rateTimer_);
        } else {
            // Timers belong to their loop's thread.
            loop->post([id = rateTimer_] { RunLoop::current().cancelTimer(id); });
        }
    }
    // Cleared whether the cancel ran here, was posted, or the loop had already gone.
    rateTimer_ = 0;
    rateTimerLoop_.reset();
}

void BackupWatcher::setPhase(int32_t status) {
    if (currentBackupStatus_) currentBackupStatus_->status = status;
}

void BackupWatcher::setSendStatus(int32_t sendStatus) {
    if (currentBackupStatus_) currentBackupStatus_->sendStatus = sendStatus;
}

// Only resets while sendStatus is still kNothingSent. Both callers set another send status right
// after, so only the run's first offer or file resets the send clock.
void BackupWatcher::beginSending() {
    if (currentBackupStatus_ && currentBackupStatus_->sendStatus == BackupStatus::kNothingSent)
        sendRateCalculator_.reset();
}

void BackupWatcher::countPrepared(int64_t bytes) {
    // Without a running backup the bytes are dropped.
    if (!currentBackupStatus_) return;
    currentBackupStatus_->bytesPrepared(bytes);
    // Zero or negative amounts still move the bar through the record, but they are not rate
    // samples.
    if (bytes > 0) prepareRateCalculator_.sample(bytes);
}

void BackupWatcher::countSent(int64_t bytes) {
    if (!currentBackupStatus_) return;
    currentBackupStatus_->bytesSent(bytes);
    if (bytes > 0) sendRateCalculator_.sample(bytes);
}

void BackupWatcher::backupStarted(const Notification&) {
    currentBackupStatus_ = BackupStatus{};
    // Clears the previous run's samples from both calculators.
    prepareRateCalculator_.reset();
    sendRateCalculator_.reset();
    startRateTimer();
}

void BackupWatcher::backupFinished(const Notification&) {
    // The timer is stopped before the record goes, so the timer cannot fire during this run's
    // teardown.
    stopRateTimer();
    currentBackupStatus_.reset();
}

void BackupWatcher::scanStarted(const Notification&) {
    setPhase(BackupStatus::kScanning);
}

void BackupWatcher::getManifestHashStarted(const Notification&) {
    setPhase(BackupStatus::kGettingManifestHash);
}

void BackupWatcher::getManifestStarted(const Notification&) {
    setPhase(BackupStatus::kGettingManifest);
}

void BackupWatcher::buildBackupSetStarted(const Notification&) {
    setPhase(BackupStatus::kBuildingBackupSet);
}

void BackupWatcher::buildBackupSetFinished(const Notification& notification) {
    if (!currentBackupStatus_) return;
    // The totals are cast to int64_t before they go into the record.
    BuildBackupSetTotals totals = totalsFromNotification(notification);
    currentBackupStatus_->totalBytesToPrepare = static_cast<int64_t>(totals.bytesToPrepare);
    currentBackupStatus_->totalBytesToSend = static_cast<int64_t>(totals.bytesToSend);
    currentBackupStatus_->totalFilesToPrepare = static_cast<int64_t>(totals.filesToPrepare);
    // The send file count is copied from the prepare count.
    currentBackupStatus_->totalFilesToSend = currentBackupStatus_->totalFilesToPrepare;
}

void BackupWatcher::threadsStarted(const Notification&) {
    setPhase(BackupStatus::kBackingUp);
    // The prepare calculator is reset again here, after backupStarted's reset, so the time spent
    // in the earlier phases is dropped.
    prepareRateCalculator_.reset();
}

void BackupWatcher::threadsFinished(const Notification&) {
    setPhase(BackupStatus::kFinishing);
}

namespace {

std::optional<std::string> recordFilename(const Notification& notification) {
    PreparedFilePtr record = recordFromNotification(notification);
    // A notification without a record gives no filename, which clears the current file.
    if (!record) return std::nullopt;
    return record->filename;
}

}  // namespace

void BackupWatcher::preparingFile(const Notification& notification) {
    if (currentBackupStatus_)
        currentBackupStatus_->currentPrepareFile = recordFilename(notification);
}

void BackupWatcher::filePrepared(const Notification&) {
    if (!currentBackupStatus_) return;
    currentBackupStatus_->currentPrepareFile.reset();
    currentBackupStatus_->filesPrepared(1);
}

void BackupWatcher::sendingFile(const Notification& notification) {
    if (!currentBackupStatus_) return;
    // beginSending must come before the status change. Once sendStatus is kSendingFiles, it would
    // no longer see kNothingSent and would never reset the send clock.
    beginSending();
    currentBackupStatus_->sendStatus = BackupStatus::kSendingFiles;
    currentBackupStatus_->currentSendFile = recordFilename(notification);
}

void BackupWatcher::fileSent(const Notification&) {
    if (!currentBackupStatus_) return;
    currentBackupStatus_->currentSendFile.reset();
    currentBackupStatus_->filesSent(1);
}

void BackupWatcher::bytesPrepared(const Notification& notification) {
    countPrepared(notificationPayload(notification).asInt());
}

void BackupWatcher::bytesSent(const Notification& notification) {
    countSent(notificationPayload(notification).asInt());
}

void BackupWatcher::changeBytesToPrepare(const Notification& notification) {
    if (currentBackupStatus_) {
        // Changes only the total, so the bar's position shifts but no rate sample is taken.
        currentBackupStatus_->totalBytesToPrepare += notificationPayload(notification).asInt();
    }
}

void BackupWatcher::changeBytesToSend(const Notification& notification) {
    if (currentBackupStatus_) {
        currentBackupStatus_->totalBytesToSend += notificationPayload(notification).asInt();
    }
}

void BackupWatcher::allFilesPrepared(const Notification&) {
    if (currentBackupStatus_) {
        // Fills the bar to its total. With a total of 5000 and 4200 prepared, this counts 800
        // more, and that is a sample. If 5200 were prepared, the -200 would move the bar back with
        // no sample.
        countPrepared(currentBackupStatus_->totalBytesToPrepare -
                      currentBackupStatus_->totalBytesPrepared);
    }
}

void BackupWatcher::allFilesSent(const Notification&) {
    if (currentBackupStatus_) {
        // Fills the send bar the same way, to totalBytesToSend.
        countSent(currentBackupStatus_->totalBytesToSend - currentBackupStatus_->totalBytesSent);
    }
}

void BackupWatcher::waitingForAcks(const Notification&) {
    setSendStatus(BackupStatus::kWaitingForAcks);
}

void BackupWatcher::sendingPatchList(const Notification&) {
    // Called before the status change, for the same reason as in sendingFile.
    beginSending();
    setSendStatus(BackupStatus::kOfferingBatch);
}

// Counted as sent without a byte on the wire: the bar moves, so the rate does.
void BackupWatcher::fileAlreadyOnServer(const Notification& notification) {
    countSent(notificationPayload(notification).asInt());
}

}  // namespace tavi
