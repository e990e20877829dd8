/*
 * Exercises the thread helpers: QVRSleep, currentMs, runForInterval, thread names, main-thread
 * detection, SmartAutoreleasePool and QVRSpinLock. The QVRSleep tests share the global
 * globalBackupCancelled flag, so their fixture clears it around every test. Run-loop and
 * thread-name checks run on fresh threads so that per-thread state starts empty.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/QVRSpinLock.h"
#include "foundation/SmartAutoreleasePool.h"
#include "foundation/ThreadUtilities.h"
#include "runtime/RunLoop.h"

namespace tavi {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class QVRSleepTest : public ::testing::Test {
  protected:
    // A flag left true by an earlier test would make every later QVRSleep return false at once.
    void SetUp() override { globalBackupCancelled = false; }
    void TearDown() override { globalBackupCancelled = false; }

    // Truncates to whole milliseconds, so the lower bounds below are compared against a value that
    // never rounds up.
    static int64_t elapsedMs(Clock::time_point since) {
        return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
    }
};

TEST_F(QVRSleepTest, SleepsInWholeFiftyMillisecondSteps) {
    const struct {
        int request;
        int64_t atLeastMs;
    } cases[] = {{0, 0}, {-5, 0}, {1, 50}, {120, 150}};
    for (const auto& c : cases) {
        auto start = Clock::now();
        EXPECT_TRUE(QVRSleep(c.request)) << c.request;
        EXPECT_GE(elapsedMs(start), c.atLeastMs) << c.request;
    }
}

TEST_F(QVRSleepTest, FlagSetBeforehandReturnsFalseWithoutSleeping) {
    globalBackupCancelled = true;
    auto start = Clock::now();
    EXPECT_FALSE(QVRSleep(120));
    // Under 50 ms shows that not even one step was slept.
    EXPECT_LT(elapsedMs(start), 50);
}

TEST_F(QVRSleepTest, CancelDuringTheSleepEndsIt) {
    std::thread canceller([] {
        std::this_thread::sleep_for(milliseconds(60));
        globalBackupCancelled = true;
    });
    // Ten minutes, so only the cancel from the other thread after about 60 ms can end the test in
    // time.
    EXPECT_FALSE(QVRSleep(600000));
    canceller.join();
}

TEST(ThreadUtilitiesTest, CurrentMsMeasuresIntervals) {
    int64_t before = currentMs();
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_GE(currentMs() - before, 20);
}

TEST(ThreadUtilitiesTest, RunForIntervalServesTheCurrentRunLoop) {
    // On a thread of its own, so the run loop it fills is a fresh one that runForInterval serves.
    std::thread([] {
        int runs = 0;
        RunLoop::current().post([&] { ++runs; });
        RunLoop::current().addTimer(0.01, false, [&] { ++runs; });
        int64_t before = currentMs();
        runForInterval(0.03);
        EXPECT_GE(currentMs() - before, 30);
        // Both the posted task and the 10 ms timer must have run within the 30 ms interval.
        EXPECT_EQ(runs, 2);
    }).join();
}

std::string kernelThreadName() {
    // 16 bytes is the kernel's limit for a thread name including its terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(ThreadUtilitiesTest, ThreadNamesAreKeptPerThread) {
    std::thread([] {
        EXPECT_EQ(threadName(), "");
        setThreadName("prepare");
        EXPECT_EQ(threadName(), "prepare");
        setThreadName("");
        EXPECT_EQ(threadName(), "prepare") << "an empty name keeps the earlier one";
        setThreadName("a-rather-long-thread-name");
        EXPECT_EQ(threadName(), "a-rather-long-thread-name");
        // The kernel keeps only the first 15 characters, while threadName() still answers the
        // whole name.
        EXPECT_EQ(kernelThreadName(), "a-rather-long-t");
        // A new thread does not inherit the name of the thread that started it.
        std::thread([] { EXPECT_EQ(threadName(), ""); }).join();
    }).join();
}

TEST(ThreadUtilitiesTest, OnlyTheProcessMainThreadIsMain) {
    EXPECT_TRUE(isMainThread());  // the tests run on the process's first thread
    std::thread([] { EXPECT_FALSE(isMainThread()); }).join();
}

TEST(SmartAutoreleasePoolTest, DrainsOnTheFirstCallAndEveryNthAfter) {
    const struct {
        int n;
        std::vector<int> drainedOn;
    } cases[] = {{3, {1, 4, 7}}, {1, {1, 2, 3, 4, 5, 6, 7, 8}}, {100, {1}}};
    for (const auto& c : cases) {
        std::vector<int> drainedOn;
        int call = 0;
        // The hook records `call`, which is captured by reference, so it sees the loop's current
        // count.
        SmartAutoreleasePool pool(c.n, [&] { drainedOn.push_back(call); });
        for (call = 1; call <= 8; ++call) pool.iterate();
        EXPECT_EQ(drainedOn, c.drainedOn) << "N = " << c.n;
    }
    // A pool built without a hook must still iterate.
    SmartAutoreleasePool withoutHook(2);
    withoutHook.iterate();
}

TEST(SmartAutoreleasePoolTest, RejectsIterationCountsBelowOne) {
    for (int n : {0, -1, -100}) {
        EXPECT_THROW(SmartAutoreleasePool(n, [] {}), std::invalid_argument) << n;
    }
}

TEST(QVRSpinLockTest, ExcludesOtherThreads) {
    QVRSpinLock lock;
    if (lock.tryLock()) {
        // The lock is not recursive: a second tryLock from the same thread fails.
        EXPECT_FALSE(lock.tryLock());
        lock.unlock();
    } else {
        ADD_FAILURE() << "a free lock was not taken";
    }

    int counter = 0;  // unprotected but for the lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                lock.lock();
                ++counter;
                lock.unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads times 20000 increments; any lost update would leave the count lower.
    EXPECT_EQ(counter, 80000);
}

}  // namespace
}  // namespace tavi
