/*
 * Gathers churn steps into one transaction on this thread's connection: begin() opens it,
 * stepped() counts entries and commits when at least 4096 have gathered or 250 ms have passed, and
 * commit() or rollback() ends it.
 */
#include "model/ScanCacheBatch.h"

#include "model/ScanCache.h"

namespace tavi {

ScanCacheBatch::ScanCacheBatch(ScanCache& cache) : cache_(cache) {}

ScanCacheBatch::~ScanCacheBatch() = default;

void ScanCacheBatch::begin() {
    // An open batch keeps its count and start time, so calling begin() before every step does not
    // reset its age.
    if (transaction_) return;
    transaction_.reset(new SQLiteTransaction(cache_.transaction()));
    begun_ = Clock::now();
    entries_ = 0;
}

void ScanCacheBatch::stepped(int entries) {
    entries_ += entries;
    // For example, 4000 entries plus a step of 100 gives 4100, which commits without sync.
    if (entries_ >= kEntriesPerCommit || Clock::now() - begun_ >= kMaxAge) commit(false);
}

void ScanCacheBatch::commit(bool durable) {
    if (transaction_) {
        // A commit that raises leaves the transaction to its destructor, which rolls it back.
        const std::unique_ptr<SQLiteTransaction> open = std::move(transaction_);
        open->commit();
    }
    // Runs even when nothing was open, making earlier commits durable.
    if (durable) cache_.syncCommitted();
}

void ScanCacheBatch::rollback() {
    // Destroying the transaction rolls it back.
    transaction_.reset();
}

}  // namespace tavi
