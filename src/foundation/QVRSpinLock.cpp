/*
 * Spins on an atomic flag and yields between tries; taking the flag with acquire and clearing it
 * with release orders the guarded writes.
 */
#include "foundation/QVRSpinLock.h"

#include <thread>

namespace tavi {

void QVRSpinLock::lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

void QVRSpinLock::unlock() {
    flag_.clear(std::memory_order_release);
}

bool QVRSpinLock::tryLock() {
    return !flag_.test_and_set(std::memory_order_acquire);
}

}  // namespace tavi
