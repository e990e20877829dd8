/*
 * An exclusive lock that records which thread holds it: waiters sleep on released_ in slices, and
 * unlock checks that the caller is the holder before releasing and waking one waiter.
 */
#include "backup/ScanCacheLock.h"

#include <stdexcept>

namespace tavi {

void ScanCacheLock::lock() {
    lockUnlessStopped([] { return true; });
}

bool ScanCacheLock::lockUnlessStopped(const std::function<bool()>& keepWaiting,
                                      std::chrono::milliseconds slice) {
    MutexLock guard(mutex_);
    while (held_) {
        // keepWaiting is asked before every slice, the first included, so a stopped thread gives
        // up without waiting at all.
        if (!keepWaiting()) return false;
        guard.waitFor(released_, slice, [this]() NO_THREAD_SAFETY_ANALYSIS { return !held_; });
    }
    held_ = true;
    holder_ = std::this_thread::get_id();
    return true;
}

void ScanCacheLock::unlock() {
    {
        MutexLock guard(mutex_);
        if (!held_ || holder_ != std::this_thread::get_id()) {
            throw std::logic_error("scan-cache lock released by a thread that does not hold it");
        }
        held_ = false;
        holder_ = {};
    }
    released_.notify_one();
}

bool ScanCacheLock::isLocked() {
    MutexLock guard(mutex_);
    return held_;
}

}  // namespace tavi
