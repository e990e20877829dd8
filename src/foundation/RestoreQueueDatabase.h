#pragma once

#include <string>
#include <vector>

#include "foundation/QVRDatabase.h"

namespace tavi {

// restore-queue.db, one user's restore queue, in a folder of that user's own. Recovery starts
// it afresh: the restore is no longer offered for resuming.
class RestoreQueueDatabase : public QVRDatabase {
  public:
    static constexpr const char* kFileName = "restore-queue.db";
    // Only its user reads or writes it.
    static constexpr mode_t kFileMode = 0600;

    RestoreQueueDatabase();

  protected:
    int currentSchemaVersion() const override;
    std::vector<std::string> commandsToUpgradeFromVersion(int version) const override;
    void recoverCorruptDatabase() override;
};

}  // namespace tavi
