#include "widgets/QtRunLoopAdapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QTest>
#include <atomic>
#include <thread>

namespace tavi {
namespace {

constexpr int kPatienceMs = 20000;  // only a broken adapter waits this long

class QtRunLoopAdapterTest : public testing::Test {
  protected:
    void SetUp() override { QtRunLoopAdapter::install(); }
};

TEST_F(QtRunLoopAdapterTest, QtServesPostsTimersAndSourcesOfTheMainLoop) {
    RunLoop& loop = RunLoop::current();
    std::atomic<bool> posted{false};
    std::thread([&] { loop.post([&] { posted = true; }); }).join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return posted.load(); }, kPatienceMs));

    // A timer added by Qt-side code, with no wake of the loop at all.
    bool fired = false;
    QTimer::singleShot(0, [&] { loop.addTimer(0.05, false, [&] { fired = true; }); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired; }, kPatienceMs));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int reads = 0;
    uint64_t source = loop.addFdSource(fds[0], POLLIN, [&](short) {
        char c;
        ASSERT_EQ(read(fds[0], &c, 1), 1);
        ++reads;
    });
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reads == 1; }, kPatienceMs));
    loop.removeFdSource(source);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(QtRunLoopAdapterTest, PostAndWaitRunsOnTheMainThreadBeforeItReturns) {
    std::thread::id mainThread = std::this_thread::get_id();
    std::thread::id ranOn;
    bool seenAfterReturn = false;
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        EXPECT_TRUE(QtRunLoopAdapter::postAndWait([&] { ranOn = std::this_thread::get_id(); }));
        seenAfterReturn = ranOn == mainThread;
        workerDone = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return workerDone.load(); }, kPatienceMs));
    worker.join();
    EXPECT_TRUE(seenAfterReturn);

    bool direct = false;
    EXPECT_TRUE(QtRunLoopAdapter::postAndWait([&] { direct = true; }));
    EXPECT_TRUE(direct);  // on the main thread it runs at once
}

TEST_F(QtRunLoopAdapterTest, ACallbackIsNotReenteredByAQtLoopItRuns) {
    RunLoop& loop = RunLoop::current();
    int depth = 0, maxDepth = 0, calls = 0;
    bool inner = false;
    loop.post([&] {
        ++calls;
        maxDepth = std::max(maxDepth, ++depth);
        // A modal loop inside a posted call: Qt runs, the RunLoop waits for the call to end.
        loop.post([&] { inner = true; });
        QTest::qWait(50);
        EXPECT_FALSE(inner);
        --depth;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return inner; }, kPatienceMs));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(maxDepth, 1);
}

}  // namespace
}  // namespace tavi
