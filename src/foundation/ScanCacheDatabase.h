#pragma once

#include <string>
#include <vector>

#include "foundation/QVRDatabase.h"

namespace tavi {

// cache.db, the scan cache. Recovery recreates the file empty, after which a full scan is needed:
// the owner reads wasRecreated() after setup() and records that in the configuration.
class ScanCacheDatabase : public QVRDatabase {
  public:
    static constexpr const char* kFileName = "cache.db";

    ScanCacheDatabase();

    static constexpr int kPageSize = 4096;

    // After setup(): rewrites a file whose pages are smaller than kPageSize (logged when another
    // connection holds the file, and tried again at the next opening).
    void enlargePages();
    // True once recovery has emptied the file: everything the scan cache held is gone.
    bool wasRecreated() const { return recreated_; }

  protected:
    int currentSchemaVersion() const override;
    std::vector<std::string> commandsToUpgradeFromVersion(int version) const override;
    void recoverCorruptDatabase() override;

  private:
    bool recreated_ = false;
};

}  // namespace tavi
