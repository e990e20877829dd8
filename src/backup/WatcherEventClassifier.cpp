/*
 * Turns watcher events into scan-cache changes. changesForEvents sends each event, by type, to
 * addChange for its old path, its new path, or both. addChange asks classify and adds a forced
 * deletion for a folder that no one claims. classify looks first at the selection tree's state for
 * the path and then at the active folder backup sets. Lost events set a flag instead of producing
 * a change.
 */
#include "backup/WatcherEventClassifier.h"

#include <cstring>

#include "model/BackupFilesystem.h"
#include "model/FilesystemBackupSet.h"
#include "model/SelectionState.h"

namespace tavi {

WatcherEventClassifier::WatcherEventClassifier(const BackupFilesystem& tree,
                                               const std::vector<std::shared_ptr<BackupSet>>& sets)
    : tree_(tree), sets_(sets) {}

std::optional<ScanCacheChange> WatcherEventClassifier::classify(const std::string& path,
                                                                const char* type,
                                                                bool isDirectory) const {
    // Filled in before classification, so each outcome needs only to mark who owns the change.
    ScanCacheChange change;
    change.filename = path;
    change.type = type;
    change.isDirectory = isDirectory;
    const int state = tree_.stateOfNodeAtPath(path);
    // A tree inclusion decides the outcome before any backup set is consulted.
    if (state == kSelectionStateIncluded) {
        change.filesystem = true;
        return change;
    }
    if (state == kSelectionStateExcluded) return std::nullopt;
    // The loop does not break, so when several active folder sets claim the path, the last one in
    // `sets_` wins.
    for (const auto& set : sets_) {
        if (set->isActive() && dynamic_cast<const FilesystemBackupSet*>(set.get()) &&
            set->pathBelongsInSet(path)) {
            change.backupSet = set;
        }
    }
    if (!change.backupSet) return std::nullopt;
    return change;
}

void WatcherEventClassifier::addChange(Result& result, const std::optional<std::string>& path,
                                       const char* type, bool isDirectory) const {
    // An event without this path adds nothing.
    if (!path) return;
    std::optional<ScanCacheChange> change = classify(*path, type, isDirectory);
    const bool folderGone = isDirectory && std::strcmp(type, ScanCacheUpdateTypeDeleted) == 0;
    if (!change && folderGone) {
        // A deleted folder is removed from the cache even when neither the tree nor any set claims
        // it.
        change = ScanCacheChange{*path, type, false, nullptr, -1, true};
    }
    if (change) result.changes.push_back(std::move(*change));
}

WatcherEventClassifier::Result WatcherEventClassifier::changesForEvents(
    const std::vector<WatcherEvent>& events) const {
    Result result;
    for (const WatcherEvent& event : events) {
        switch (event.type) {
            // Lost events carry no path; the caller only learns that something was missed.
            case kFileSystemEventsDropped:
                result.eventsLost = true;
                break;
            case kFileSystemEventRenamed:
                // The deletion of the old path is queued before the change of the new one, so the
                // cache removes before it adds.
                addChange(result, event.src, ScanCacheUpdateTypeDeleted, event.is_dir);
                addChange(result, event.dst, ScanCacheUpdateTypeModified, event.is_dir);
                break;
            case kFileSystemEventDeleted:
                addChange(result, event.src, ScanCacheUpdateTypeDeleted, event.is_dir);
                break;
            default:
                // Every other type is treated as a change of its source path.
                addChange(result, event.src, ScanCacheUpdateTypeModified, event.is_dir);
                break;
        }
    }
    return result;
}

}  // namespace tavi
