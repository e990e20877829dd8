/*
 * Keeps a list of backup sets and a derived list of its non-null, active sets, in the same order.
 */
#include "config/ActiveBackupSetsArrayController.h"

#include <algorithm>
#include <iterator>

namespace tavi {

void ActiveBackupSetsArrayController::setActiveBackupSets(Sets sets) {
    // Pointers are compared, so the same sets with changed flags return here without rearranging.
    if (sets == activeBackupSets_) return;
    activeBackupSets_ = std::move(sets);
    rearrangeObjects();
}

void ActiveBackupSetsArrayController::rearrangeObjects() {
    arrangedObjects_.clear();
    std::copy_if(activeBackupSets_.begin(), activeBackupSets_.end(),
                 std::back_inserter(arrangedObjects_),
                 [](const std::shared_ptr<BackupSet>& set) { return set && set->isActive(); });
}

}  // namespace tavi
