#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Mutex.h"

namespace tavi {

// The change generation of the scan cache's rows: how the commit of a sent batch tells the
// content the batch carried from a change reported while the file was on its way. A row's
// dirty mark cannot say it: a change to a dirty row leaves the mark as it was.
//
// The updater stamps a row at every Modified change it applies to it; change detection copies
// the row's stamp into the record it makes; the commit clears the row's dirty mark only while
// the stamp is still the one copied, and otherwise leaves it dirty for the next run. Stamps come
// from one counter of the process and are never given twice, so a row stamped again after its
// entry went never matches an older copy. A row without an entry has generation 0.
//
// Memory: an entry lives while its row is dirty; it goes once the row is clean or gone (cache.db
// never gives a row's id again). Nothing is written to disk: the service scans in full at every
// start, which compares every file again, so no generation needs to outlive the process.
//
// One table per cache.db in the process (forFile), shared by every ScanCache open on that file:
// the updater's changes and the run's commit must meet in it however each opened the file.
//
// Threads: any thread; the table has its own mutex.
class ChangeGenerations {
  public:
    // The table of the file at `path` (the same file, by device and inode, gets the same table
    // while any holder keeps it); a table of its own when the path names no file.
    static std::shared_ptr<ChangeGenerations> forFile(const std::string& path);

    uint64_t of(int64_t row) const EXCLUDES(mutex_);
    void stamp(int64_t row) EXCLUDES(mutex_);
    void forget(int64_t row) EXCLUDES(mutex_);
    void forgetAll() EXCLUDES(mutex_);
    // The rows that have an entry.
    std::vector<int64_t> rows() const EXCLUDES(mutex_);

  private:
    mutable Mutex mutex_;
    std::unordered_map<int64_t, uint64_t> stamps_ GUARDED_BY(mutex_);
};

}  // namespace tavi
