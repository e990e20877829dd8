/*
 * The send worker of a backup run. doThread() pops batches from the run's queue and uploads each
 * through upload_. An accepted batch is committed (manifest, scan-cache marks, signatures,
 * fragment files) and resets the failure streak. A refused one goes to judge(), whose Verdict says
 * whether to retry the same batch, pop the next one or stop with a code. failures_ collects every
 * record the server refused, and failureCount_ counts the current streak across both the
 * encryption and the back-off paths.
 */
#include "backup/SendFilesThread.h"

#include <algorithm>
#include <string>

#include "backup/PreparedFileQueue.h"
#include "backup/RunAccount.h"
#include "backup/RunTemporaryFolder.h"
#include "backup/ScanCacheLock.h"
#include "foundation/QVRLog.h"
#include "foundation/TestKillPoint.h"
#include "foundation/ThreadUtilities.h"
#include "model/BackupNotifications.h"
#include "model/Configuration.h"
#include "model/PreparedFileUpload.h"
#include "model/SQLiteManifest.h"
#include "model/ScanCache.h"
#include "model/SettingsKeys.h"
#include "transfer/KorvelClient.h"
#include "transfer/KorvelProtocol.h"
#include "transfer/RDiffSignature.h"
#include "transfer/VeskClient.h"

namespace tavi {

namespace {

// Codes judge() tells apart. kBadServerAnswer counts as connection trouble in backOff(), together
// with a lost connection.
constexpr int64_t kBadPatch = 5;
constexpr int64_t kQuotaExceeded = 10;
constexpr int64_t kUpgradeRequired = 15;
constexpr int64_t kEncryptionNotSet = 18;
constexpr int64_t kBadServerAnswer = -253;

// The cast lets %x print negative codes as 32-bit values, e.g. -253 is logged as ffffff03.
unsigned hexCode(int64_t code) {
    return static_cast<uint32_t>(code);
}

// The record that a refusal names, when it is one of the batch's.
PreparedFilePtr rejectedRecord(const QVRError& error, const PreparedFileList& batch) {
    const Value& named = lookup(error.userInfo(), KorvelBadPatchFile);
    auto record = named.asObject<PreparedFile>();
    if (!record) return nullptr;
    // Compared by pointer, so only a record that is itself in the batch counts, not an equal copy.
    return std::find(batch.begin(), batch.end(), record) != batch.end() ? record : nullptr;
}

}  // namespace

// The default upload keeps its own copy of the client's shared_ptr, so the lambda does not depend
// on info_. sleep_ defaults to QVRSleep.
SendFilesThread::SendFilesThread(Info info) : info_(std::move(info)), sleep_(QVRSleep) {
    upload_ = [korvel = info_.korvel](const PreparedFileList& batch, KorvelClient::Error& error) {
        return korvel->backupFiles(PreparedFileUpload::batchOf(batch), error);
    };
}

int SendFilesThread::doThread() {
    setThreadName("send");
    QVRLog("Starting");
    QVRLog("Getting files from queue");
    std::optional<PreparedFileList> batch = info_.queue->pop();
    // A missing or empty batch ends the loop, and the cancel check comes before each attempt. A
    // Retry verdict loops with the same, possibly shortened, batch.
    while (batch && !batch->empty()) {
        if (backupCancelledOnThisThread()) return kCancelled;
        KorvelClient::Error error;
        if (upload_(*batch, error)) {
            commit(*batch);
            failureCount_ = 0;
            QVRLog("Getting files from queue");
            batch = info_.queue->pop();
            continue;
        }
        // An attempt refused without an error is treated as a protocol error, so judge() always
        // has a code.
        if (!error) error = QVRError::errorForCode(kProtocolError);
        QVRLog("Batch failed: %s (%x)", error->message().c_str(), hexCode(error->code()));
        Verdict verdict = judge(*error, *batch);
        if (verdict.kind == Verdict::Stop) return verdict.result;
        // Only NextBatch pops. After Retry the same batch goes again, and failureCount_ keeps
        // counting, since only an accepted batch resets it.
        if (verdict.kind == Verdict::NextBatch) {
            QVRLog("Getting files from queue");
            batch = info_.queue->pop();
        }
    }
    // A queue that ended because of a global cancel returns 0 without this notification.
    if (!globalBackupCancelled) postBackupNotification(QVRBackupAllFilesSentNotification);
    QVRLog("Finishing");
    return 0;
}

// Retries

SendFilesThread::Verdict SendFilesThread::judge(const QVRError& error, PreparedFileList& batch) {
    switch (error.code()) {
        case kQuotaExceeded:
            QVRLogWarning("quota exceeded, stopping backup");
            return {Verdict::Stop, static_cast<int>(error.code())};
        case kUpgradeRequired:
            QVRLogWarning("client upgrade required, stopping backup");
            return {Verdict::Stop, static_cast<int>(error.code())};
        case kUnableToConnect:
            return {Verdict::Stop, static_cast<int>(error.code())};
        case kEncryptionNotSet:
            return setEncryptionTypeAndRetry();
        case kBadPatch:
            return dropBadPatch(error, batch);
        default:
            return backOff(error);
    }
}

SendFilesThread::Verdict SendFilesThread::setEncryptionTypeAndRetry() {
    // The counter is shared with backOff(). For example, four earlier back-off failures in the
    // streak make the next code 18 stop at once, since the count of 5 exceeds 4.
    if (++failureCount_ > kMaxEncryptionTypeAttempts) {
        QVRLogWarning("encryption_not_set from korvel, stopping backup");
        return {Verdict::Stop, static_cast<int>(kEncryptionNotSet)};
    }
    QVRLogWarning("encryption_not_set from korvel, setting and retrying");
    // The run's own type, the one its key prepared the files with.
    std::optional<QVRError> error = info_.account->veskClient()->machineSetEncryption();
    if (error) {
        QVRLogWarning("error setting encryption type: %s", error->message().c_str());
        return {Verdict::Stop, static_cast<int>(error->code())};
    }
    return {Verdict::Retry};
}

SendFilesThread::Verdict SendFilesThread::dropBadPatch(const QVRError& error,
                                                       PreparedFileList& batch) {
    PreparedFilePtr rejected = rejectedRecord(error, batch);
    // A record from outside the batch cannot be taken out of it: retrying
    // the same batch would be refused the same way for ever.
    if (!rejected) return failWholeBatch(batch);
    fail(rejected);
    QVRLogWarning("Invalid manifest patchline for %s, removing it and retrying minibackup",
                  QVRLogName(rejected->filename).c_str());
    // A patch the server cannot lay on a version of its own under this name (one an earlier
    // version sent in another form, say) would be refused at every run: without its signature
    // the file goes whole the next time.
    if (rejected->oldRDiffSignature) rejected->oldRDiffSignature->remove();
    // Always found: rejectedRecord() only returns records of this batch.
    batch.erase(std::find(batch.begin(), batch.end(), rejected));
    // The count is not raised, yet each Retry removes one record, so this path ends after at most
    // as many rounds as the batch has records.
    return {batch.empty() ? Verdict::NextBatch : Verdict::Retry};
}

SendFilesThread::Verdict SendFilesThread::failWholeBatch(const PreparedFileList& batch) {
    QVRLogWarning("Received bad patch error without file information, skipping minibackup");
    for (const PreparedFilePtr& file : batch)
        if (file->backupType != PreparedFile::BackupType::Deleted) fail(file);
    return {Verdict::NextBatch};
}

SendFilesThread::Verdict SendFilesThread::backOff(const QVRError& error) {
    ++failureCount_;
    const bool connectionTrouble =
        error.code() == kConnectionLost || error.code() == kBadServerAnswer;
    // Only the first failure of a streak retries at once. A lost connection later in the streak
    // waits like any other error.
    if (connectionTrouble && failureCount_ == 1) return {Verdict::Retry};
    if (failureCount_ > kMaxFailures) {
        QVRLogWarning("Failed to back up files after %d retries", failureCount_);
        return {Verdict::Stop, static_cast<int>(error.code())};
    }
    // For example, failure 1 or 2 waits 2500 ms, failure 3 waits 7500 ms, failure 9 waits 22500
    // ms, and failure 10 has already stopped above.
    int wait = failureCount_ <= 2 ? kBackOffStepMs : failureCount_ * kBackOffStepMs;
    // A cancel during the wait is seen before the next attempt.
    sleep_(wait);
    return {Verdict::Retry};
}

void SendFilesThread::fail(const PreparedFilePtr& file) {
    // The flag marks the record itself, and failures_ keeps the order refused for failures().
    file->sendFileFailed = true;
    failures_.push_back(file);
}

// Commit

void SendFilesThread::commit(const PreparedFileList& batch) {
    QVRLog("Finished backing up %d files", static_cast<int>(batch.size()));
    TestKillPoint::reach("batch-accepted");
    QVRLogDebug("Adding the files to the manifest");
    // Taken before the batch is added, so markClean() receives both the hash before the batch and
    // the one after it.
    const std::string hashBefore = info_.manifest->hash();
    std::optional<std::string> manifestHash;
    if (info_.manifest->addFilesAdvancingRunningHash(batch)) {
        manifestHash = info_.manifest->hash();
    } else {
        QVRLogWarning(
            "Failed to add files to manifest, manifest will be re-downloaded on next backup");
        // Set only when a process-wide configuration exists; otherwise the failure is only logged.
        if (auto config = Configuration::configuration())
            config->setBoolSetting(true, QVRResetManifestKey);
    }
    TestKillPoint::reach("manifest-files-added");
    markClean(batch, hashBefore, manifestHash);
    TestKillPoint::reach("files-marked-clean");
    // Signature, then fragments, for each file. Every commit step is separated by a named kill
    // point.
    for (const PreparedFilePtr& file : batch) {
        if (file->newRDiffSignature) saveSignature(*file);
        TestKillPoint::reach("file-committed");
        deleteFragments(*file);
    }
    TestKillPoint::reach("batch-committed");
}

// With the manifest's new hash the scan cache's bookkeeping follows the batch; without one
// it is forgotten, and the next run compares every file.
void SendFilesThread::markClean(const PreparedFileList& batch, const std::string& hashBefore,
                                const std::optional<std::string>& manifestHash) {
    QVRLogDebug("Marking files as sent, locking cache...");
    // The same lock the updater takes, held only while the marks are written.
    info_.cacheLock->lock();
    QVRLogDebug("Locked cache");
    info_.scanCache->markFilesSent(batch, hashBefore, manifestHash);
    QVRLogDebug("Unlocking cache...");
    info_.cacheLock->unlock();
    QVRLogDebug("Unlocked cache");
}

void SendFilesThread::saveSignature(const PreparedFile& file) {
    QVRLogDebug("Saving rdiff signature for %s", QVRLogName(file.filename).c_str());
    // The version as the server dated it on acknowledgement.
    const PatchInfo& version = *file.patchInfo;
    // A file with a new signature must carry patchInfo, which is dereferenced without a check.
    RDiffSignature& signature = *file.newRDiffSignature;
    signature.setBackupTime(version.bTime());
    signature.setFileSize(version.fileSize());
    signature.setMTime(version.mTime());
    signature.setPatchSize(version.patchSize());
    signature.setPatchHash(version.hash());
    signature.save();
}

void SendFilesThread::deleteFragments(const PreparedFile& file) {
    QVRLogDebug("Deleting minibackup temporary files for %s", QVRLogName(file.filename).c_str());
    // An empty basename means no fragments were made for this file.
    if (file.segmentBasename.empty()) return;
    // For example, basename "x" gives x.0 through x.11 for the twelve fragments, and then x
    // itself.
    for (int k = 0; k < kFragments; ++k)
        info_.folder->removeFile(file.segmentBasename + "." + std::to_string(k));
    // The name the prepare worker reserved for them.
    info_.folder->removeFile(file.segmentBasename);
}

}  // namespace tavi
