#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/RunLoop.h"

namespace tavi {
namespace {

using Clock = RunLoop::Clock;
using std::chrono::milliseconds;

// Each test gets a thread, and so a run loop, of its own.
template <typename Fn>
void onFreshThread(Fn fn) {
    std::thread(fn).join();
}

Clock::time_point in(int ms) {
    return Clock::now() + milliseconds(ms);
}

TEST(RunLoopTest, PostedCallsRunInOrderOnlyWhenTheLoopRuns) {
    onFreshThread([] {
        auto& loop = RunLoop::current();
        std::vector<int> seen;
        for (int i = 1; i <= 3; ++i) loop.post([&seen, i] { seen.push_back(i); });
        EXPECT_TRUE(seen.empty());
        EXPECT_TRUE(loop.runOnce(Clock::now()));
        EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
        EXPECT_FALSE(loop.runOnce(in(20)));
    });
}

TEST(RunLoopTest, CallsPostedDuringARoundRunInTheNextRound) {
    onFreshThread([] {
        auto& loop = RunLoop::current();
        std::vector<std::string> seen;
        loop.post([&] {
            seen.push_back("first");
            loop.post([&] { seen.push_back("reposted"); });
        });
        loop.post([&] { seen.push_back("second"); });
        loop.runOnce(Clock::now());
        EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
        loop.runOnce(Clock::now());
        EXPECT_EQ(seen.back(), "reposted");
    });
}

TEST(RunLoopTest, PostFromAnotherThreadWakesAWaitingLoop) {
    onFreshThread([] {
        auto loop = RunLoop::currentShared();
        std::atomic<bool> ran{false};
        std::thread sender([&] {
            std::this_thread::sleep_for(milliseconds(20));
            loop->post([&] { ran = true; });
        });
        // A loop that missed the wake-up would sit here for the whole minute.
        EXPECT_TRUE(loop->runOnce(in(60000)));
        EXPECT_TRUE(ran);
        sender.join();
    });
}

TEST(RunLoopTest, PostToTheLoopOfAnEndedThreadIsRefused) {
    std::shared_ptr<RunLoop> loop;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> pending = token;
    bool ran = false;
    std::thread([&] {
        loop = RunLoop::currentShared();
        loop->post([token, &ran] { ran = true; });
    }).join();
    token.reset();
    EXPECT_TRUE(pending.expired()) << "calls still queued when the thread ended are dropped";
    EXPECT_FALSE(loop->post([&ran] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(RunLoopTest, TimersFireInDueOrderAndOneShotsOnce) {
    onFreshThread([] {
        auto& loop = RunLoop::current();
        std::vector<int> seen;
        loop.addTimer(0.03, false, [&] { seen.push_back(30); });
        loop.addTimer(0.01, false, [&] { seen.push_back(10); });
        loop.addTimer(0.02, false, [&] { seen.push_back(20); });
        loop.runFor(0.1);
        EXPECT_EQ(seen, (std::vector<int>{10, 20, 30}));
    });
}

TEST(RunLoopTest, RepeatingTimerRunsUntilItCancelsItself) {
    onFreshThread([] {
        auto& loop = RunLoop::current();
        int fired = 0;
        uint64_t id = 0;
        id = loop.addTimer(0.005, true, [&] {
            if (++fired == 3) loop.cancelTimer(id);
        });
        auto deadline = in(10000);
        while (fired < 3 && Clock::now() < deadline) loop.runOnce(deadline);
        loop.runFor(0.03);
        EXPECT_EQ(fired, 3);
    });
}

TEST(RunLoopTest, CancelledTimersNeverFire) {
    onFreshThread([] {
        auto& loop = RunLoop::current();
        bool early = false, victim = false;
        uint64_t cancelledBeforeRun = loop.addTimer(0.005, false, [&] { early = true; });
        uint64_t victimId = loop.addTimer(0.02, false, [&] { victim = true; });
        loop.addTimer(0.01, false, [&] { loop.cancelTimer(victimId); });
        loop.cancelTimer(cancelledBeforeRun);
        loop.cancelTimer(12345);  // unknown ids are ignored
        // Even when the loop is late and both are due in one round, the
        // cancel made by the earlier timer holds.
        std::this_thread::sleep_for(milliseconds(30));
        loop.runFor(0.05);
        EXPECT_FALSE(early);
        EXPECT_FALSE(victim);
    });
}

TEST(RunLoopTest, NestedRunServesLaterPostsInOrder) {
    onFreshThread([] {
        auto& loop = RunLoop::current();
        std::vector<std::string> seen;
        loop.post([&] {
            seen.push_back("A begins");
            loop.runOnce(Clock::now());
            seen.push_back("A ends");
        });
        loop.post([&] { seen.push_back("B"); });
        loop.post([&] { seen.push_back("C"); });
        loop.runOnce(Clock::now());
        EXPECT_EQ(seen, (std::vector<std::string>{"A begins", "B", "C", "A ends"}));
    });
}

TEST(RunLoopTest, NestedRunFiresOtherTimersButDoesNotReenterItsOwn) {
    onFreshThread([] {
        auto& loop = RunLoop::current();
        int outer = 0, inner = 0, depth = 0, maxDepth = 0;
        uint64_t id = 0;
        id = loop.addTimer(0.001, true, [&] {
            ++outer;
            maxDepth = std::max(maxDepth, ++depth);
            loop.addTimer(0.005, false, [&] { ++inner; });
            loop.runFor(0.03);
            --depth;
            loop.cancelTimer(id);
        });
        loop.runFor(0.1);
        EXPECT_EQ(outer, 1);
        EXPECT_EQ(maxDepth, 1);
        EXPECT_EQ(inner, 1);
    });
}

class RunLoopFdTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    void writeByte() { ASSERT_EQ(write(fds_[1], "x", 1), 1); }
    void readByte() {
        char c;
        ASSERT_EQ(read(fds_[0], &c, 1), 1);
    }
    int readEnd() const { return fds_[0]; }

  private:
    int fds_[2];
};

TEST_F(RunLoopFdTest, FdSourceReportsReadinessUntilRemoved) {
    onFreshThread([this] {
        auto& loop = RunLoop::current();
        std::vector<short> calls;
        uint64_t id = loop.addFdSource(readEnd(), POLLIN, [&](short revents) {
            calls.push_back(revents);
            readByte();
        });
        EXPECT_FALSE(loop.runOnce(in(10)));
        writeByte();
        EXPECT_TRUE(loop.runOnce(in(10000)));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls[0] & POLLIN);

        loop.removeFdSource(id);
        writeByte();
        loop.runFor(0.02);
        EXPECT_EQ(calls.size(), 1u);
        readByte();
    });
}

TEST_F(RunLoopFdTest, FdSourceIsNotReenteredByANestedRun) {
    onFreshThread([this] {
        auto& loop = RunLoop::current();
        int calls = 0;
        uint64_t id = 0;
        id = loop.addFdSource(readEnd(), POLLIN, [&](short) {
            ++calls;
            loop.runFor(0.02);  // the byte is still unread here
            readByte();
            loop.removeFdSource(id);
        });
        writeByte();
        loop.runFor(0.05);
        EXPECT_EQ(calls, 1);
    });
}

}  // namespace
}  // namespace tavi
