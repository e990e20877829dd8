/*
 * Runs a folder restore through the same steps as the restore application. The constructor opens
 * the manifest database, syncs it with the storage server and reads the backup times; any failure
 * is kept in failed_ instead of being thrown. restoreFolder checks that failure and the chosen
 * time. restoreAt then builds the node tree at that time, queues the folder's files and runs a
 * RestoreRun with the configured content key. Files left unfetched or still queued come back as an
 * error string, and nullopt means every file arrived.
 */
#include "demo/support/ApplicationRestore.h"

#include <algorithm>

#include "foundation/QVRException.h"
#include "model/Configuration.h"
#include "model/KorvelClientFactory.h"
#include "model/ManifestSync.h"
#include "model/RestoreQueue.h"
#include "restore/engine/RestorePathNode.h"
#include "restore/engine/RestoreRun.h"
#include "transfer/KorvelClient.h"

namespace tavi {

ApplicationRestore::ApplicationRestore(const std::string& manifestPath)
    : queueFolder_(manifestPath + ".queue") {
    try {
        manifest_ = SQLiteManifest::open(manifestPath);
        if (!manifest_) throw QVRException("ManifestError", "cannot open " + manifestPath);
        std::unique_ptr<Configuration> configuration = Configuration::configuration();
        if (!configuration) throw QVRException("ConfigurationError", "no configuration");
        std::unique_ptr<KorvelClient> client =
            KorvelClientFactory::clientForConfiguration(*configuration);
        // A false sync leaves backupTimes_ empty and sets failed_, so every later restoreFolder
        // returns this message.
        if (!ManifestSync::syncSqliteManifest(*client, manifest_.get(), false)) {
            failed_ = "the manifest sync failed (see the log)";
            return;
        }
        // Read only after a successful sync; restoreFolder takes front() as the default time.
        backupTimes_ = manifest_->epochsWithSimpleMaps();
    } catch (const QVRException& e) {
        failed_ = e.what();
    }
}

std::optional<std::string> ApplicationRestore::restoreFolder(const std::string& folder,
                                                             const std::string& destination,
                                                             std::optional<int64_t> backupTime) {
    // A failed construction answers every call with its own message and never reaches the
    // manifest.
    if (failed_) return failed_;
    if (backupTimes_.empty()) return "the manifest offers no backup time";
    const int64_t epoch = backupTime.value_or(backupTimes_.front());
    // An explicit time must be one of the listed epochs. For example, with times {1700, 1600}, no
    // argument restores at 1700 and 1650 is refused.
    if (std::find(backupTimes_.begin(), backupTimes_.end(), epoch) == backupTimes_.end()) {
        return std::to_string(epoch) + " is not a backup time the menu offers";
    }
    try {
        return restoreAt(folder, destination, epoch);
    } catch (const QVRException& e) {
        return e.what();
    }
}

std::optional<std::string> ApplicationRestore::restoreAt(const std::string& folder,
                                                         const std::string& destination,
                                                         int64_t epoch) {
    RestorePathNode::Ptr root = RestorePathNode::rootNode(*manifest_, epoch);
    auto node = std::static_pointer_cast<RestorePathNode>(root->nodeAtRelativePath(folder));
    // A null node means the folder did not exist in the backup made at that epoch.
    if (!node) return folder + " is not in the backup of " + std::to_string(epoch);

    RestoreRequest records;
    // Collects the files below the node, keyed by name, with paths under destination plus a slash,
    // so the folder lands under its own name.
    node->addFileInfosToDictionary(records, destination + "/", true);
    std::vector<RestoreFile> saved;
    for (const auto& [name, file] : records) saved.push_back(file);
    // The files are saved in the queue before the run, and the run is given the queue. Files still
    // in it afterwards are reported as a failure.
    std::unique_ptr<RestoreQueue> queue = RestoreQueue::open(queueFolder_);
    if (!queue) return "the restore queue in " + queueFolder_ + " cannot be kept";
    queue->save(saved, destination);

    std::unique_ptr<Configuration> configuration = Configuration::configuration();
    if (!configuration) return "no configuration";
    RestoreRun run(std::move(records),
                   KorvelClientFactory::contentKeyForConfiguration(*configuration), destination,
                   queue.get(), {});
    if (std::optional<QVRError> error = run.run()) {
        return error->message() + " (code " + std::to_string(error->code()) + ")";
    }
    // records was moved into the run, so whatever run.records() still holds did not arrive.
    if (!run.records().empty()) {
        return std::to_string(run.records().size()) + " files did not arrive, the first " +
               run.records().begin()->first;
    }
    const size_t queued = queue->saved().files.size();
    if (queued != 0) return std::to_string(queued) + " files are still in the saved queue";
    return std::nullopt;
}

}  // namespace tavi
