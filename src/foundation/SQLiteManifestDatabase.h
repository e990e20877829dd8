#pragma once

#include <string>
#include <vector>

#include "foundation/QVRDatabase.h"

namespace tavi {

// manifest.db, the local mirror of the server manifest and the saved restore queues (one per
// user, with the folder it restores into). Recovery starts it afresh; the manifest is downloaded
// again at the next backup.
class SQLiteManifestDatabase : public QVRDatabase {
  public:
    static constexpr const char* kFileName = "manifest.db";

    SQLiteManifestDatabase();

  protected:
    int currentSchemaVersion() const override;
    std::vector<std::string> commandsToUpgradeFromVersion(int version) const override;
    void recoverCorruptDatabase() override;
};

}  // namespace tavi
