/*
 * Runs the scan-cache update in a ScanCacheUpdaterSession that start() creates and stop() ends,
 * and works out the watched folders from the configuration. start() stops any current session
 * first, so only one session is held. stop() cancels and waits in slices, warning once and finally
 * detaching a session that will not end, so stopping takes a bounded time.
 */
#include "backup/ScanCacheUpdater.h"

#include "backup/ScanCacheUpdaterSession.h"
#include "foundation/QVRLog.h"
#include "model/BackupFilesystem.h"
#include "model/Configuration.h"
#include "model/FilesystemBackupSet.h"
#include "model/SelectionState.h"

namespace tavi {

namespace {

// The nodes the tree includes whose parents it does not include.
void collectIncludedFolders(const BackupFilesystemNode& node, const std::string& path,
                            bool parentIncluded, std::vector<std::string>& folders) {
    // E.g. root Inherit (parent false) is not included; /Users Included is pushed; its Inherit
    // children are included but not pushed; below an Excluded folder, an Included child is pushed
    // again.
    const bool included = node.state() == kSelectionStateIncluded ||
                          (node.state() == kSelectionStateInherit && parentIncluded);
    if (included && !parentIncluded) folders.push_back(path);
    for (const auto& child : node.children()) {
        // The root joins without a doubled slash: "/" + "Users" gives "/Users", then "/Users/a".
        const std::string childPath = (path == "/" ? path : path + "/") + child->name();
        collectIncludedFolders(*child, childPath, included, folders);
    }
}

}  // namespace

ScanCacheUpdater::ScanCacheUpdater(WatcherService& watcher, ScanCacheLock& cacheLock,
                                   ConfigurationFactory configuration, StopTiming stopTiming)
    : watcher_(watcher),
      cacheLock_(cacheLock),
      configuration_(std::move(configuration)),
      stopTiming_(stopTiming) {}

ScanCacheUpdater::~ScanCacheUpdater() {
    stop();
}

ScanCacheUpdater::ConfigurationFactory ScanCacheUpdater::defaultConfigurationFactory() {
    return [] { return Configuration::configuration(); };
}

std::vector<std::string> ScanCacheUpdater::watchedFolders(Configuration& configuration) {
    std::vector<std::string> folders;
    collectIncludedFolders(configuration.backupFilesystem().root(), "/", false, folders);
    for (const auto& set : configuration.backupSets()) {
        // Only active filesystem sets add their search scopes, appended as they are, without
        // checking them against folders already collected.
        if (!set->isActive() || !dynamic_cast<const FilesystemBackupSet*>(set.get())) continue;
        const std::vector<std::string> scopes = set->searchScopes();
        folders.insert(folders.end(), scopes.begin(), scopes.end());
    }
    return folders;
}

void ScanCacheUpdater::start() {
    stop();
    session_ = std::make_shared<ScanCacheUpdaterSession>(watcher_, cacheLock_, configuration_);
    session_->start();
}

void ScanCacheUpdater::stop() {
    if (!session_) return;
    // session_ is emptied first, so running() answers false and a new start() sees no session
    // while this one is stopping.
    const std::shared_ptr<ScanCacheUpdaterSession> session = std::move(session_);
    const double sliceSeconds = std::chrono::duration<double>(stopTiming_.slice).count();
    for (int checks = 1;; ++checks) {
        // Set again each time, as a thread that was starting may have missed it.
        session->cancel();
        if (session->waitUntilEnded(stopTiming_.slice)) break;
        // E.g. with a 1 s slice, warnAfter 30 and giveUpAfter 120: one warning after 30 s, then
        // the thread is detached after 120 s.
        if (checks == stopTiming_.warnAfter) {
            QVRLogWarning("Did not end after %.0f seconds, still waiting", checks * sliceSeconds);
        }
        if (checks >= stopTiming_.giveUpAfter) {
            QVRLogWarning("Did not end after %.0f seconds, exiting anyway", checks * sliceSeconds);
            session->detach();
            return;
        }
    }
    // Joined only after waitUntilEnded has reported the end, so the join does not block for long.
    session->join();
}

bool ScanCacheUpdater::running() const {
    return session_ && session_->running();
}

}  // namespace tavi
