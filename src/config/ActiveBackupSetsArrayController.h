#pragma once

#include <memory>
#include <vector>

#include "model/BackupSet.h"

namespace tavi {

// A list of backup sets for a window to show, arranged as the active ones among them in the
// list's order. Setting a different list keeps it and arranges again; setting the same list
// changes nothing. The active flags are read when the list is arranged. Main thread only.
class ActiveBackupSetsArrayController {
  public:
    using Sets = std::vector<std::shared_ptr<BackupSet>>;

    const Sets& activeBackupSets() const { return activeBackupSets_; }
    void setActiveBackupSets(Sets sets);
    // Arranges the list again (after a set's active flag changed).
    void rearrangeObjects();
    const Sets& arrangedObjects() const { return arrangedObjects_; }

  private:
    Sets activeBackupSets_;
    Sets arrangedObjects_;
};

}  // namespace tavi
