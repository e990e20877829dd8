#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/WatcherEvent.h"
#include "model/ScanCache.h"

namespace tavi {

class BackupFilesystem;
class BackupSet;

// Decides what a watcher event means for the scan cache, from the selection tree and the
// backup sets of one configuration:
// - a path the tree includes (state 1) is a change marked as the tree's;
// - a path the tree excludes (state 2) is no change;
// - any other path belongs to the last active folder set that claims it, or is no change.
// A rename is a deletion of its old path then a change of its new one; a deletion deletes its
// path; every other event changes its path. A folder that is deleted or renamed away is always
// a deletion, whoever selected it, since whatever was catalogued below it has gone with it.
// Lost events (999) produce no change but are reported. Pure: reads only what it was given,
// which must outlive it.
class WatcherEventClassifier {
  public:
    struct Result {
        std::vector<ScanCacheChange> changes;
        bool eventsLost = false;
    };

    WatcherEventClassifier(const BackupFilesystem& tree,
                           const std::vector<std::shared_ptr<BackupSet>>& sets);

    // The change of `path` as `type` (ScanCacheUpdateTypeModified or ...Deleted); nothing
    // when neither the tree nor an active folder set holds it.
    std::optional<ScanCacheChange> classify(const std::string& path, const char* type,
                                            bool isDirectory) const;
    Result changesForEvents(const std::vector<WatcherEvent>& events) const;

  private:
    void addChange(Result& result, const std::optional<std::string>& path, const char* type,
                   bool isDirectory) const;

    const BackupFilesystem& tree_;
    const std::vector<std::shared_ptr<BackupSet>>& sets_;
};

}  // namespace tavi
