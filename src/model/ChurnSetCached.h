#pragma once

#include <memory>
#include <optional>

#include "foundation/SQLiteResultSet.h"
#include "model/ChurnSet.h"

namespace tavi {

class ScanCache;

// A backup set replayed from the rows the scan cache already holds for it, instead of walking
// the disk: the quick way to count a set that the backup service has catalogued.
class ChurnSetCached : public ChurnSet {
  public:
    // `fromScanCache` must outlive the operation.
    ChurnSetCached(unsigned type, std::shared_ptr<BackupSet> set, ScanCache& fromScanCache);

  protected:
    int process(int numOps) override;
    bool readsResourceForks() const override { return false; }

  private:
    void finishRows();

    ScanCache& fromScanCache_;
    std::optional<SQLiteResultSet> filesResultSet_;
};

}  // namespace tavi
