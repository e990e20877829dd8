#include "restore/engine/RestoreRun.h"

#include <openssl/crypto.h>

#include <memory>

#include "foundation/FileManagerAdditions.h"
#include "foundation/QVRLog.h"
#include "foundation/SQLiteException.h"
#include "foundation/ThreadUtilities.h"
#include "model/Configuration.h"
#include "model/KorvelClientFactory.h"
#include "model/RestoreQueue.h"
#include "model/RestoreRequestFiles.h"
#include "transfer/KorvelClient.h"
#include "transfer/KorvelProtocol.h"

namespace tavi {

RestoreRun::RestoreRun(RestoreRequest records, Bytes key, std::string root, RestoreQueue* queue,
                       Listener listener)
    : records_(std::move(records)),
      key_(std::move(key)),
      root_(std::move(root)),
      queue_(queue),
      listener_(std::move(listener)) {}

RestoreRun::~RestoreRun() {
    OPENSSL_cleanse(key_.data(), key_.size());
}

void RestoreRun::cancel() {
    cancelled_ = true;
    // No backup runs in the restore application, so the process-wide flag that the storage
    // client polls while it waits is the restore's to use: the client stops within a pause.
    globalBackupCancelled = true;
}

std::optional<QVRError> RestoreRun::run() {
    globalBackupCancelled = false;
    if (cancelled_) return QVRError::errorForCode(kCancelledByUser);
    std::optional<QVRError> error;
    try {
        error = download();
    } catch (const std::exception& e) {
        // A stored secret that does not decrypt, a file the key cannot have made, and the like.
        error = QVRError::errorWithMessage(e.what());
    }
    if (error && error->code() != kCancelledByUser) {
        QVRLog("Restore into %s ended: %s", QVRLogName(root_).c_str(), error->message().c_str());
    }
    return error;
}

std::optional<QVRError> RestoreRun::download() {
    std::unique_ptr<Configuration> configuration = Configuration::configuration();
    if (!configuration) return QVRError::errorWithMessage("The settings could not be read.");
    std::unique_ptr<KorvelClient> client =
        KorvelClientFactory::clientForConfiguration(*configuration);
    client->setDelegate(this);
    // A NUL byte would cut the path short where the folder is made.
    if (!root_.starts_with('/') || root_.find('\0') != std::string::npos) {
        return QVRError::errorWithMessage("The destination folder is not a usable path.");
    }
    // The folder may have gone since the restore was saved; it is made again, parents and all.
    if (!createDirectoryAtPath(root_, 0777, true)) {
        return QVRError::errorWithMessage("Could not create destination directory.");
    }
    RestoreRequestFiles wanted(records_);
    KorvelClient::Error error;
    if (!client->restoreFiles(wanted, key_, root_, error) && !error) {
        error = QVRError::errorForCode(kConnectionLost);
    }
    return error;
}

bool RestoreRun::korvelShouldContinueRestore(KorvelClient&, uint64_t totalBytesRestored) {
    if (listener_.progress) listener_.progress(totalBytesRestored);
    return !cancelled_;
}

void RestoreRun::korvelStartedNewFile(KorvelClient&, const Value& record) {
    std::shared_ptr<RestoreFile> file = record.asObject<RestoreFile>();
    if (file && listener_.startedFile) listener_.startedFile(file->destination);
}

void RestoreRun::korvelCompletedRestoringFile(KorvelClient&, const Value& record) {
    std::shared_ptr<RestoreFile> file = record.asObject<RestoreFile>();
    if (!file || !queue_) return;
    try {
        queue_->complete(*file);
    } catch (const SQLiteException& e) {
        // The file stays offered for resuming, and would only be restored once more.
        QVRLogError("Could not take %s off the saved restore: %s",
                    QVRLogName(file->filename).c_str(), e.what());
    }
}

}  // namespace tavi
