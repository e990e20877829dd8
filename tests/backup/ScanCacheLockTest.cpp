/*
 * Checks ScanCacheLock: a waiter takes the lock once the holder lets go, and lockUnlessStopped
 * gives up when its predicate turns false. unlock throws std::logic_error for any thread that does
 * not hold the lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "backup/ScanCacheLock.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;

TEST(ScanCacheLockTest, AWaiterGetsTheLockWhenTheHolderReleasesIt) {
    ScanCacheLock lock;
    lock.lock();
    EXPECT_TRUE(lock.isLocked());
    std::promise<void> waiting;
    auto taken = std::async(std::launch::async, [&] {
        // This is signalled before lock(), so the main thread's unlock comes once the waiter is at
        // least on its way to waiting.
        waiting.set_value();
        lock.lock();
        lock.unlock();
        return true;
    });
    waiting.get_future().wait();
    lock.unlock();
    EXPECT_TRUE(taken.get());
    EXPECT_FALSE(lock.isLocked());
}

TEST(ScanCacheLockTest, AStoppedWaiterGivesUpWithoutTheLock) {
    ScanCacheLock lock;
    lock.lock();
    std::atomic<bool> keepWaiting = true;
    auto result = std::async(std::launch::async, [&] {
        // Once keepWaiting reads false, the call returns false without the lock, which the main
        // thread still holds.
        return lock.lockUnlessStopped([&] { return keepWaiting.load(); }, 5ms);
    });
    keepWaiting = false;
    EXPECT_FALSE(result.get());
    lock.unlock();
    EXPECT_FALSE(lock.isLocked());
}

TEST(ScanCacheLockTest, OnlyTheHolderMayRelease) {
    ScanCacheLock lock;
    EXPECT_THROW(lock.unlock(), std::logic_error);
    lock.lock();
    std::thread other([&] { EXPECT_THROW(lock.unlock(), std::logic_error); });
    other.join();
    EXPECT_TRUE(lock.isLocked());
    lock.unlock();
}

}  // namespace
}  // namespace tavi
