#pragma once

#include <condition_variable>
#include <mutex>

#include "foundation/ThreadSafety.h"

namespace tavi {

// std::mutex with the capability attribute, so GUARDED_BY(mutex_) members are
// checked; libstdc++'s own mutex carries no annotations.
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // For std::condition_variable waits inside a MutexLock scope.
    std::mutex& native() { return mutex_; }

  private:
    std::mutex mutex_;
};

// Holds a Mutex for a scope. wait() releases it while blocked on a condition
// variable and holds it again when it returns, as the analysis assumes.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    // Takes over a mutex the caller already holds (after a successful try_lock()).
    MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex)
        : lock_(mutex.native(), std::adopt_lock) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    template <typename Predicate>
    void wait(std::condition_variable& condition, Predicate done) {
        condition.wait(lock_, done);
    }
    template <typename Duration, typename Predicate>
    bool waitFor(std::condition_variable& condition, Duration timeout, Predicate done) {
        return condition.wait_for(lock_, timeout, done);
    }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace tavi
