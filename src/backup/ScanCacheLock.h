#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "foundation/Mutex.h"

namespace tavi {

// The backup service's scan-cache lock. It orders the service's own writers of
// cache.db (the backup run, the send thread and the scan-cache updater); other
// processes are kept apart only by SQLite's busy time-out.
//
// It is not re-entrant, and only the thread that took it may release it: a
// release from another thread is a programming error and raises. A run that
// may or may not hold it tracks that itself.
class ScanCacheLock {
  public:
    // Waits as long as necessary.
    void lock() EXCLUDES(mutex_);
    // Waits in slices and gives up (answering false) once `keepWaiting`
    // answers false, so a thread that is being stopped is not stuck here.
    bool lockUnlessStopped(const std::function<bool()>& keepWaiting,
                           std::chrono::milliseconds slice = std::chrono::milliseconds(100))
        EXCLUDES(mutex_);
    void unlock() EXCLUDES(mutex_);
    // A probe: true when the lock is held by anyone at this moment. It cannot
    // tell who holds it.
    bool isLocked() EXCLUDES(mutex_);

  private:
    Mutex mutex_;
    std::condition_variable released_;
    bool held_ GUARDED_BY(mutex_) = false;
    std::thread::id holder_ GUARDED_BY(mutex_);
};

}  // namespace tavi
