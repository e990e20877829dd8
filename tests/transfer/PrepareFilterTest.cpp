/*
 * Tests the prepare filter: its progress notifications, failing a copy cancelled through the
 * shared flag or through its own worker thread, letting read errors from below show through it and
 * the digest filter, and moving the reading thread and its helpers into and out of the background.
 * Idle time is faked through setIdleNanosecondsSource. Each helper type undoes its change in its
 * destructor, so one test leaves no observer, idle source or cancel flag behind for the next.
 */
#include <gtest/gtest.h>
#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/SystemInformation.h"
#include "foundation/ThreadWorker.h"
#include "foundation/ThreadUtilities.h"
#include "runtime/NotificationCenter.h"
#include "transfer/AsyncWorker.h"
#include "transfer/QVRPrepareFilterInputStream.h"
#include "transfer/QVRRDiffFilterInputStream.h"
#include "transfer/StreamTestSupport.h"
#include "transfer/ThreadPriority.h"

namespace tavi {
namespace {

using test::patternBytes;
using test::ScriptedInputStream;

// The byte counts posted by one filter.
class ProgressRecorder {
  public:
    // Observes only posts whose sender is this filter, so other filters alive at the same time do
    // not add counts.
    explicit ProgressRecorder(const void* filter) {
        token_ = NotificationCenter::defaultCenter().addObserver(
            QVRPrepareFilterInputStream::kBytesPreparedNotification, filter,
            [this](const Notification& n) {
                // Each post carries the byte count under kPayloadKey; it is stored in arrival
                // order so tests can sum it or look at the last one.
                counts.push_back(static_cast<uint64_t>(
                    lookup(n.userInfo, QVRPrepareFilterInputStream::kPayloadKey).asInt()));
            });
    }
    // The observer captures this, so it must be removed before the recorder goes away.
    ~ProgressRecorder() { NotificationCenter::defaultCenter().removeObserver(token_); }

    std::vector<uint64_t> counts;

  private:
    uint64_t token_;
};

// Idle time as GetSecondsIdle reports it, for the life of the object.
class ScopedIdleSeconds {
  public:
    explicit ScopedIdleSeconds(int64_t seconds) { set(seconds); }
    ~ScopedIdleSeconds() { setIdleNanosecondsSource(nullptr); }
    void set(int64_t seconds) {
        // The source is given seconds << 30; for 100 seconds that is 107374182400.
        setIdleNanosecondsSource([seconds] { return std::optional<int64_t>(seconds << 30); });
    }
};

struct ScopedCancel {
    // Sets the process-wide cancel flag that the filter checks, and clears it at scope exit so
    // later tests start uncancelled.
    ScopedCancel() { globalBackupCancelled = true; }
    ~ScopedCancel() { globalBackupCancelled = false; }
};

TEST(PrepareFilterTest, PostsAtTheFirstReadAndAtTheEnd) {
    ScopedIdleSeconds idle(100);
    auto filter = std::make_shared<QVRPrepareFilterInputStream>(
        std::make_shared<ScriptedInputStream>(patternBytes(10000), 1000));
    ProgressRecorder progress(filter.get());
    uint8_t buffer[1000];

    // The first read posts its own 1000 bytes at once.
    EXPECT_EQ(filter->readBytes(buffer, 1000).lastRead(), 1000u);
    EXPECT_EQ(progress.counts, (std::vector<uint64_t>{1000})) << "the first read posts";
    // The real clock is used, so this relies on the second read following the first quickly.
    EXPECT_EQ(filter->readBytes(buffer, 1000).lastRead(), 1000u);
    EXPECT_EQ(progress.counts.size(), 1u) << "reads within 250 ms are gathered";

    const Bytes all = patternBytes(10000);
    // The first two reads took 2000 bytes, so readData gives the remaining 8000.
    EXPECT_EQ(filter->readData(), Bytes(all.begin() + 2000, all.end()));
    ASSERT_GE(progress.counts.size(), 2u) << "reaching the end posts";
    // Gathered counts must not be lost: whatever the posts were split into, they add up to the
    // 10000 bytes read.
    uint64_t total = 0;
    for (uint64_t count : progress.counts) total += count;
    EXPECT_EQ(total, 10000u);

    size_t before = progress.counts.size();
    // Past the end the read gives 0 bytes and still posts, with a count of 0.
    EXPECT_EQ(filter->readBytes(buffer, 1000).lastRead(), 0u);
    EXPECT_EQ(progress.counts.size(), before + 1) << "every read after the end posts";
    EXPECT_EQ(progress.counts.back(), 0u);
}

// A cancelled copy must fail, or the record would go out as a short file.
TEST(PrepareFilterTest, CancelFailsTheCopy) {
    ScopedIdleSeconds idle(100);
    QVRPrepareFilterInputStream filter(
        std::make_shared<ScriptedInputStream>(patternBytes(10000), 1000));
    test::RecordingOutputStream sink;
    ScopedCancel cancel;
    // The flag is set before the copy starts, so nothing is written and the copy reports a read
    // error rather than a short success.
    EXPECT_EQ(filter.readIntoStream(sink).lastRead(), 0u);
    EXPECT_TRUE(sink.data.empty());
    EXPECT_EQ(filter.streamError(), QVRStreamReadError);
}

// A run stops its prepare worker on its own, without the shared flag.
class CopyingWorker : public ThreadWorker {
  public:
    // Atomic because the test thread spins on it while the worker thread sets it.
    std::atomic<bool> running{false};
    int32_t status = QVRStreamOK;
    bool sharedFlagSeen = false;

  protected:
    // Waits for the thread's own cancel before copying, so the copy sees only that cancel; the
    // sink's size is the thread's result, which wait() returns.
    int doThread() override {
        ScopedIdleSeconds idle(100);
        QVRPrepareFilterInputStream filter(
            std::make_shared<ScriptedInputStream>(patternBytes(4096), 4096));
        running = true;
        while (!currentThreadCancelled()) std::this_thread::yield();
        test::RecordingOutputStream sink;
        filter.readIntoStream(sink);
        status = filter.streamError();
        // Read on the worker thread after the copy, to show the worker's cancel never set the
        // process-wide flag.
        sharedFlagSeen = globalBackupCancelled;
        return static_cast<int>(sink.data.size());
    }
};

TEST(PrepareFilterTest, AWorkersOwnCancelFailsItsCopyAndLeavesTheSharedFlag) {
    CopyingWorker worker;
    worker.start();
    while (!worker.running) std::this_thread::yield();
    worker.cancel();
    EXPECT_EQ(worker.wait(), 0);
    EXPECT_EQ(worker.status, QVRStreamReadError);
    EXPECT_FALSE(worker.sharedFlagSeen);
}

// Neither filter may turn a failed file read into a short, good-looking file.
TEST(PrepareFilterTest, ReadErrorsBelowShowThroughBothFilters) {
    ScopedIdleSeconds idle(100);
    // The file gives 1000 bytes per read and, as the expectations show, fails after 3000 bytes.
    auto file = std::make_shared<ScriptedInputStream>(patternBytes(10000), 1000, 3000);
    auto prepare = std::make_shared<QVRPrepareFilterInputStream>(file);
    QVRRDiffFilterInputStream digest(prepare, 4096,
                                     std::make_shared<test::RecordingOutputStream>());
    test::RecordingOutputStream sink;
    digest.readIntoStream(sink);
    EXPECT_EQ(sink.data.size(), 3000u);
    EXPECT_EQ(prepare->streamError(), QVRStreamReadError);
    EXPECT_EQ(digest.streamError(), QVRStreamReadError);
}

int threadNice() {
    // Nice values are per thread on Linux, so passing the thread id reads only the calling
    // thread's value.
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

int threadIoClass() {
    // ioprio_get with IOPRIO_WHO_PROCESS and a thread id reads that thread's I/O priority;
    // IOPRIO_PRIO_CLASS keeps only its class.
    return IOPRIO_PRIO_CLASS(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, gettid()));
}

// Runs in a thread of its own: the priority belongs to the reading thread.
TEST(PrepareFilterTest, ActiveUserPutsTheReadingThreadInTheBackground) {
    ScopedIdleSeconds idle(29);
    const int before = threadNice();  // the test may itself run niced
    // idle is captured by reference so set(30) inside the thread replaces the same source this
    // scope later removes.
    std::thread([&idle] {
        // With 29 seconds idle the user counts as active, so building the filter lowers this
        // thread to nice 19 and the idle I/O class.
        QVRPrepareFilterInputStream filter(
            std::make_shared<ScriptedInputStream>(patternBytes(10), 10));
        EXPECT_EQ(threadNice(), 19);
        EXPECT_EQ(threadIoClass(), IOPRIO_CLASS_IDLE);

        // At 30 seconds idle, refreshing the throttling setting puts the thread back in the normal
        // I/O class.
        idle.set(30);
        filter.setThrottlingAlways(false);
        EXPECT_EQ(threadIoClass(), IOPRIO_CLASS_NONE);
        if (geteuid() == 0) {
            EXPECT_EQ(threadNice(), 0) << "lowering nice needs privileges";
        }
    }).join();
    EXPECT_EQ(threadNice(), before) << "other threads keep their priority";
}

// The digests and the codec run on helper threads; they must not keep
// working at full priority once the user becomes active, nor stay in the
// background after the user left.
TEST(PrepareFilterTest, HelperThreadsFollowTheReadingThread) {
    // Its own thread, so the priority changes made below never stick to the thread that runs the
    // tests.
    std::thread([] {
        AsyncWorker worker;
        int ioClass = -1;
        auto record = [&ioClass] { ioClass = threadIoClass(); };
        worker.start(record);  // the helper thread starts at normal priority
        worker.wait();
        EXPECT_NE(ioClass, IOPRIO_CLASS_IDLE);

        // Each start hands the helper thread the reading thread's current background setting, so
        // it follows later changes, not just the one at creation.
        setCurrentThreadBackgroundPriority(true);
        worker.start(record);
        worker.wait();
        EXPECT_EQ(ioClass, IOPRIO_CLASS_IDLE);

        setCurrentThreadBackgroundPriority(false);
        worker.start(record);
        worker.wait();
        EXPECT_EQ(ioClass, IOPRIO_CLASS_NONE);
    }).join();
}

}  // namespace
}  // namespace tavi
