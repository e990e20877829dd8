/*
 * Drives ThreadWorker through three subclasses whose doThread hooks can be held, watch for
 * cancellation, or throw. The tests check that wait() serves the caller's run loop and returns the
 * hook's value only after the hook ends. They also check that a second start is refused, that
 * cancellation is seen only on the worker's own thread, and that a throwing hook is logged and
 * ends with kResultFailed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "foundation/QVRLog.h"
#include "foundation/ThreadUtilities.h"
#include "foundation/ThreadWorker.h"
#include "runtime/RunLoop.h"
#include "support/StderrCapture.h"

namespace tavi {
namespace {

using std::chrono::milliseconds;

// A worker whose hook holds until the test releases it.
class GatedWorker : public ThreadWorker {
  public:
    explicit GatedWorker(int value) : value_(value) {}
    // Letting the hook go before the base class destructor runs means a test that fails before
    // releasing the worker does not leave the hook looping.
    ~GatedWorker() override { release = true; }

    std::atomic<bool> release{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};

  protected:
    // Polls `release` every millisecond; `entered` and `returned` let a test see whether the hook
    // is still inside.
    int doThread() override {
        entered = true;
        while (!release) std::this_thread::sleep_for(milliseconds(1));
        returned = true;
        return value_;
    }

  private:
    int value_;
};

TEST(ThreadWorkerTest, WaitServesTheRunLoopAndReturnsTheResultOnlyAfterTheHook) {
    // On a fresh thread so that the timer below lands on the run loop that wait() serves.
    std::thread([] {
        GatedWorker worker(7);
        EXPECT_EQ(worker.state(), ThreadWorker::StateNew);
        worker.start();
        bool timerRan = false;
        // Runs inside wait(): the hook is still held, so wait must not have
        // returned yet; then it lets the hook finish.
        RunLoop::current().addTimer(0.02, false, [&] {
            timerRan = true;
            EXPECT_FALSE(worker.returned);
            EXPECT_FALSE(worker.finished());
            // result() is still 0 while the hook has not returned.
            EXPECT_EQ(worker.result(), 0);
            worker.release = true;
        });
        EXPECT_EQ(worker.wait(), 7);
        EXPECT_TRUE(timerRan);
        EXPECT_TRUE(worker.returned);
        EXPECT_TRUE(worker.finished());
        EXPECT_EQ(worker.result(), 7);
    }).join();
}

TEST(ThreadWorkerTest, WaitDoesNotHangWhenCancelledAfterFinishing) {
    GatedWorker worker(5);
    worker.release = true;
    worker.start();
    EXPECT_EQ(worker.wait(), 5);
    worker.cancel();
    EXPECT_TRUE(worker.cancelled());
    // After cancel, finished() is false even though the hook had already returned.
    EXPECT_FALSE(worker.finished());
    // The second wait runs on another thread and is checked against a 10 s limit, and it must
    // still answer the earlier result 5.
    auto again = std::async(std::launch::async, [&] { return worker.wait(); });
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(again.get(), 5);
}

class CancelWatcher : public ThreadWorker {
  public:
    std::atomic<bool> running{false};

  protected:
    int doThread() override {
        running = true;
        // Checking once per millisecond bounds the hook to about 10 s if the cancel were never
        // seen.
        for (int i = 0; i < 10000; ++i) {
            if (currentThreadCancelled()) return 1;
            std::this_thread::sleep_for(milliseconds(1));
        }
        return 0;
    }
};

TEST(ThreadWorkerTest, WorkerThreadSeesItsOwnCancelOtherThreadsDoNot) {
    // The test's own thread is no worker, so it reports not cancelled both before and after the
    // worker is cancelled.
    EXPECT_FALSE(ThreadWorker::currentThreadCancelled());
    CancelWatcher worker;
    worker.start();
    while (!worker.running) std::this_thread::sleep_for(milliseconds(1));
    worker.cancel();
    EXPECT_FALSE(ThreadWorker::currentThreadCancelled());
    EXPECT_EQ(worker.wait(), 1);
}

TEST(ThreadWorkerTest, StartingTwiceIsRefused) {
    GatedWorker worker(0);
    worker.start();
    // The worker is still held in its hook here, so the refusal comes while the first run is live.
    EXPECT_THROW(worker.start(), std::logic_error);
    worker.release = true;
    EXPECT_EQ(worker.wait(), 0);
}

// A worker whose hook names its thread and then throws what it is given.
class ThrowingWorker : public ThreadWorker {
  public:
    explicit ThrowingWorker(std::function<void()> raise) : raise_(std::move(raise)) {}

  protected:
    int doThread() override {
        // The name set inside the hook is what appears in parentheses and in quotes in the logged
        // line.
        setThreadName("thrower");
        raise_();
        return 0;
    }

  private:
    std::function<void()> raise_;
};

TEST(ThreadWorkerTest, AHookThatThrowsIsLoggedAndEndsTheWorkerAsFailed) {
    struct Case {
        std::function<void()> raise;
        std::string line;
    };
    // The first case throws a std::exception, whose message follows a colon; the second throws an
    // int, which has no message, so the line ends after "exception".
    const Case cases[] = {
        {[] { throw std::runtime_error("disk on fire"); },
         "(thrower) Worker thread \"thrower\" ended by an exception: disk on fire\n"},
        {[] { throw 42; }, "(thrower) Worker thread \"thrower\" ended by an exception\n"},
    };
    TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case captures stderr afresh into the same file, and only the end of the text is
        // checked.
        StderrCapture capture(folder / "log");
        QVRLogSetPriority(QVRLogLevelError);  // the line must be written at error level
        ThrowingWorker worker(c.raise);
        worker.start();
        EXPECT_EQ(worker.wait(), ThreadWorker::kResultFailed);
        // Info level is put back only after wait(), once the worker has ended and the line has
        // been written.
        QVRLogSetPriority(QVRLogLevelInfo);
        EXPECT_TRUE(worker.finished());
        const std::string log = capture.text();
        EXPECT_TRUE(log.ends_with(c.line)) << log;
    }
}

}  // namespace
}  // namespace tavi
