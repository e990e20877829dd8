#pragma once

#include <chrono>
#include <memory>

#include "foundation/SQLiteTransaction.h"

namespace tavi {

class ScanCache;

// Groups the churn machine's steps into transactions of a few thousand entries. A commit after
// every small step cost a full scan about as much as the walk itself (each one rewrites the
// touched pages into the log and takes and drops the file locks); the steps stay small, since
// they bound how long the machine's lock is held, how soon a cancellation or a merge is seen
// and how often progress is told, and only their commits are gathered.
//
// A batch is committed when it holds enough entries, when it is old enough (so that a slow file
// system does not keep other writers of cache.db waiting), and by the machine whenever its
// steps must be visible: an operation has finished or yields its turn, or the queue is empty.
//
// Belongs to the thread that steps the machine: the transaction is on that thread's
// connection.
class ScanCacheBatch {
  public:
    static constexpr int kEntriesPerCommit = 4096;
    static constexpr std::chrono::milliseconds kMaxAge{250};

    explicit ScanCacheBatch(ScanCache& cache);
    // Rolls back what is not committed.
    ~ScanCacheBatch();
    ScanCacheBatch(const ScanCacheBatch&) = delete;
    ScanCacheBatch& operator=(const ScanCacheBatch&) = delete;

    ScanCache& cache() const { return cache_; }
    // Opens the transaction when none is open. Raises SQLiteException.
    void begin();
    // Counts a step of at most `entries` items and commits when the batch is due.
    void stepped(int entries);
    // Commits what is open; with `durable`, made to survive a power loss as well. Raises
    // SQLiteException, the batch then being rolled back.
    void commit(bool durable);
    // Drops what is not committed: a step raised inside the batch.
    void rollback();

  private:
    using Clock = std::chrono::steady_clock;

    ScanCache& cache_;
    std::unique_ptr<SQLiteTransaction> transaction_;
    Clock::time_point begun_;
    int entries_ = 0;
};

}  // namespace tavi
