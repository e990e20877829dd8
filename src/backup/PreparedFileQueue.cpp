/*
 * Bounds and batches the records passing from the prepare worker to a consumer, under one lock
 * with one condition variable. push blocks while too many bytes or records are queued; pop blocks
 * until a batch is due by size, count, an oversize pending file, or finish. Waits wake every
 * kWaitSlice to check the cancel flag and fail then; waiters are notified after the lock is
 * released.
 */
#include "backup/PreparedFileQueue.h"

#include <algorithm>
#include <utility>

#include "foundation/ThreadUtilities.h"

namespace tavi {

bool PreparedFileQueue::push(PreparedFilePtr file) {
    {
        MutexLock guard(lock_);
        for (;;) {
            if (backupCancelledOnThisThread()) return false;
            if (!isFull()) break;
            guard.waitFor(changed_, kWaitSlice,
                          [this]() NO_THREAD_SAFETY_ANALYSIS { return !isFull(); });
        }
        totalCount_ += 1;
        totalSize_ += bytesOf(*file);
        preparedFiles_.push_back(std::move(file));
        // The pushed file now counts in totalSize_, so its pending size must not count twice.
        pendingFileSize_ = 0;
    }
    changed_.notify_all();
    return true;
}

std::optional<PreparedFileList> PreparedFileQueue::pop() {
    PreparedFileList batch;
    {
        MutexLock guard(lock_);
        for (;;) {
            if (backupCancelledOnThisThread()) return std::nullopt;
            if (batchIsDue()) break;
            guard.waitFor(changed_, kWaitSlice,
                          [this]() NO_THREAD_SAFETY_ANALYSIS { return batchIsDue(); });
        }
        // After finish with nothing queued, the batch is empty rather than nullopt.
        batch = takeBatch();
    }
    changed_.notify_all();
    return batch;
}

void PreparedFileQueue::setPendingFileSize(uint64_t size) {
    if (backupCancelledOnThisThread()) return;
    {
        MutexLock guard(lock_);
        pendingFileSize_ = size;
    }
    changed_.notify_all();
}

void PreparedFileQueue::finish() {
    {
        MutexLock guard(lock_);
        finished_ = true;
    }
    changed_.notify_all();
}

uint64_t PreparedFileQueue::bytesOf(const PreparedFile& file) {
    if (file.backupType == PreparedFile::BackupType::Deleted || !file.patchInfo) return 0;
    // A negative patch size counts as 0, so no record lowers the totals.
    return static_cast<uint64_t>(std::max<int64_t>(0, file.patchInfo->patchSize()));
}

bool PreparedFileQueue::isFull() const {
    return totalSize_ >= kMaxQueuedBytes || totalCount_ >= kMaxQueuedFiles;
}

bool PreparedFileQueue::batchIsDue() const {
    return totalSize_ >= kMaxBatchBytes ||
           (totalSize_ + pendingFileSize_ >= kMaxBatchBytes && totalCount_ > 0) ||
           totalCount_ >= kMaxBatchFiles || finished_;
}

PreparedFileList PreparedFileQueue::takeBatch() {
    PreparedFileList batch;
    uint64_t bytes = 0;
    while (!preparedFiles_.empty()) {
        uint64_t next = bytesOf(*preparedFiles_.front());
        // The first record always goes, so a record of 20 MiB or more travels alone.
        if (!batch.empty() && (batch.size() >= kMaxBatchFiles || bytes + next >= kMaxBatchBytes)) {
            break;
        }
        batch.push_back(std::move(preparedFiles_.front()));
        preparedFiles_.pop_front();
        bytes += next;
    }
    // Totals fall by exactly what left, so records left behind stay counted.
    totalSize_ -= bytes;
    totalCount_ -= static_cast<uint32_t>(batch.size());
    return batch;
}

}  // namespace tavi
