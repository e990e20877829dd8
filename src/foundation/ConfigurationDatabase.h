#pragma once

#include <string>
#include <vector>

#include "foundation/QVRDatabase.h"

namespace tavi {

// state.db: settings, backup sets and selection nodes. A damaged file is rebuilt from the text
// dump "state.dump" beside it, which the configuration application writes after every save; the
// damaged file is kept as "state.db.corrupt". When no rebuild is possible, setup() raises
// QVRException "DatabaseCorruption" and the damaged file stays where it is.
class ConfigurationDatabase : public QVRDatabase {
  public:
    static constexpr const char* kFileName = "state.db";
    static constexpr const char* kDumpFileName = "state.dump";

    ConfigurationDatabase();

    // "state.dump" in the folder of the database file.
    std::string dumpPath() const;

  protected:
    int currentSchemaVersion() const override;
    std::vector<std::string> commandsToUpgradeFromVersion(int version) const override;
    void recoverCorruptDatabase() override;
};

}  // namespace tavi
