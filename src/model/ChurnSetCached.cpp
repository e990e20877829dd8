/*
 * Counts a backup set from the scan cache's rows for its ident, not from the disk: the first step
 * opens the rows, later steps add them in batches, and the last step closes them.
 */
#include "model/ChurnSetCached.h"

#include "model/BackupSet.h"
#include "model/ScanCache.h"

namespace tavi {

ChurnSetCached::ChurnSetCached(unsigned type, std::shared_ptr<BackupSet> set,
                               ScanCache& fromScanCache)
    : ChurnSet(type, std::move(set)), fromScanCache_(fromScanCache) {}

int ChurnSetCached::process(int numOps) {
    // Any type but add, such as one set by cancel(), closes any open rows and ends the set's
    // churning before the inherited step runs.
    if (type() != kTypeAdd) {
        // Called off: what the replay recorded is in the set's found list, which the set
        // operation takes out again.
        finishRows();
        return ChurnSet::process(numOps);
    }
    if (!filesResultSet_) {
        set()->setChurning(true);
        fromScanCache_.addMissingFileSizes();
        filesResultSet_.emplace(fromScanCache_.filesForSet(set()->ident()));
    }
    int handled = 0;
    bool more = false;
    while ((more = filesResultSet_->nextRow())) {
        addPath(filesResultSet_->stringForIndex(0).value_or(std::string()),
                filesResultSet_->longLongForIndex(1));
        // Breaks after numOps + 1 rows with more still true, so a batch that ends on the last row
        // costs one extra step.
        if (++handled > numOps) break;
    }
    set()->setCount(count());
    set()->setSize(size());
    if (more) return kStepMoreWork;
    finishRows();
    return kStepDone;
}

void ChurnSetCached::finishRows() {
    if (!filesResultSet_) return;
    filesResultSet_->finalize();
    filesResultSet_.reset();
    set()->setChurning(false);
}

}  // namespace tavi
