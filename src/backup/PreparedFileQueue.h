#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>

#include "foundation/Mutex.h"
#include "model/PreparedFile.h"

namespace tavi {

// The bounded hand-over between the two pipeline threads of one backup run:
// the "prepare" thread pushes each record once its fragment files are
// written, the "send" thread pops one batch per upload call. It bounds the
// prepared data waiting on disk (1500 records or 60 MiB, one record beyond
// that at most) and sizes the batches (at most 500 records and under 20 MiB
// of patch data; a record of 20 MiB or more travels alone). A record's bytes
// are its version's patch size; a deletion adds none but counts as a record.
//
// One producer and one consumer. Every wait ends within about 0.1 s of a
// cancel (backupCancelledOnThisThread(): the shared flag, or the waiting
// worker's own cancel), answering the cancel result with the lock released.
// Records leave in the order they were pushed. One queue per run.
class PreparedFileQueue {
  public:
    static constexpr uint32_t kMaxQueuedFiles = 1500;
    static constexpr uint64_t kMaxQueuedBytes = 62914560;
    static constexpr uint32_t kMaxBatchFiles = 500;
    static constexpr uint64_t kMaxBatchBytes = 20971520;
    static constexpr std::chrono::milliseconds kWaitSlice{100};

    // Waits while the queue is full, then appends the record and clears the
    // pending size. False, with nothing queued, on cancel.
    bool push(PreparedFilePtr file) EXCLUDES(lock_);
    // Waits until a batch is due (20 MiB queued, or queued plus pending
    // reaching 20 MiB, or 500 records, or finished) and takes it from the
    // head. Empty when finished and drained; nullopt on cancel.
    std::optional<PreparedFileList> pop() EXCLUDES(lock_);
    // The padded size of the file the producer prepares now; ignored on cancel.
    void setPendingFileSize(uint64_t size) EXCLUDES(lock_);
    // The producer will push nothing more.
    void finish() EXCLUDES(lock_);

  private:
    static uint64_t bytesOf(const PreparedFile& file);
    bool isFull() const REQUIRES(lock_);
    bool batchIsDue() const REQUIRES(lock_);
    PreparedFileList takeBatch() REQUIRES(lock_);

    Mutex lock_;
    std::condition_variable changed_;
    std::deque<PreparedFilePtr> preparedFiles_ GUARDED_BY(lock_);
    uint64_t totalSize_ GUARDED_BY(lock_) = 0;
    uint32_t totalCount_ GUARDED_BY(lock_) = 0;
    uint64_t pendingFileSize_ GUARDED_BY(lock_) = 0;
    bool finished_ GUARDED_BY(lock_) = false;
};

}  // namespace tavi
