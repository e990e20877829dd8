#pragma once

#include <atomic>

namespace tavi {

// A lock for very short critical sections (a worker's state word).
class QVRSpinLock {
  public:
    void lock();
    void unlock();
    // True when it took the lock.
    bool tryLock();

  private:
    std::atomic_flag flag_;
};

}  // namespace tavi
