#pragma once

#include <string>
#include <vector>

#include "foundation/QVRDatabase.h"

namespace tavi {

// history.db, the backup history. Recovery starts it afresh: the history is lost.
class HistoryDatabase : public QVRDatabase {
  public:
    static constexpr const char* kFileName = "history.db";

    HistoryDatabase();

  protected:
    int currentSchemaVersion() const override;
    std::vector<std::string> commandsToUpgradeFromVersion(int version) const override;
    void recoverCorruptDatabase() override;
};

}  // namespace tavi
