#pragma once

#include <atomic>

#include "foundation/ThreadSafety.h"

namespace tavi {

// A lock for very short critical sections (a worker's state word).
class CAPABILITY("spin lock") QVRSpinLock {
  public:
    void lock() ACQUIRE();
    void unlock() RELEASE();
    // True when it took the lock.
    bool tryLock() TRY_ACQUIRE(true);

  private:
    std::atomic_flag flag_;
};

// Holds a QVRSpinLock for a scope, as the thread-safety analysis understands.
class SCOPED_CAPABILITY QVRSpinLockGuard {
  public:
    explicit QVRSpinLockGuard(QVRSpinLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~QVRSpinLockGuard() RELEASE() { lock_.unlock(); }
    QVRSpinLockGuard(const QVRSpinLockGuard&) = delete;
    QVRSpinLockGuard& operator=(const QVRSpinLockGuard&) = delete;

  private:
    QVRSpinLock& lock_;
};

}  // namespace tavi
