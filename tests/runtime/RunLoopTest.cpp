#include <gtest/gtest.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/RunLoop.h"
#include "support/DescriptorsUsedUp.h"

namespace tavi {
namespace {

using Clock = RunLoop::Clock;
using WallClock = std::chrono::system_clock;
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

// Out of descriptors, the loop is still made: it says why it has no wake descriptor, serves
// what another thread posts all the same, and takes the descriptor at a round once one is free.
TEST(RunLoopTest, LoopWithoutItsWakeDescriptorSaysSoServesAndRecovers) {
    if (DescriptorsUsedUp::hindersTheSanitizers()) {
        GTEST_SKIP() << "the sanitizers need descriptors of their own";
    }
    DescriptorsUsedUp used;
    onFreshThread([&used] {
        auto loop = RunLoop::currentShared();
        std::optional<std::string> problem = loop->wakeProblem();
        ASSERT_TRUE(problem.has_value());
        EXPECT_EQ(*problem, "eventfd: Too many open files");
        std::atomic<bool> ran{false};
        std::thread sender([&] {
            std::this_thread::sleep_for(milliseconds(20));
            loop->post([&] { ran = true; });
        });
        // Nothing wakes it: a loop that waited for its deadline would sit here the whole minute.
        auto deadline = in(60000);
        EXPECT_TRUE(loop->runOnce(deadline));
        EXPECT_TRUE(ran);
        EXPECT_LT(Clock::now(), deadline);
        sender.join();

        used.release();
        EXPECT_TRUE(loop->wakeProblem().has_value()) << "until a round has tried again";
        loop->runOnce(Clock::now());
        EXPECT_EQ(loop->wakeProblem(), std::nullopt);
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
        // Added within 5 ms of each other, the timers fall due in the order of their
        // intervals. A thread stalled between the adds (a busy machine) sets them up again.
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 100) << "never added three timers within 5 ms";
            const auto start = Clock::now();
            const uint64_t ids[] = {loop.addTimer(0.03, false, [&] { seen.push_back(30); }),
                                    loop.addTimer(0.01, false, [&] { seen.push_back(10); }),
                                    loop.addTimer(0.02, false, [&] { seen.push_back(20); })};
            if (Clock::now() - start < milliseconds(5)) break;
            for (uint64_t id : ids) loop.cancelTimer(id);
        }
        // A late loop finds all three due in one round and still keeps their order.
        std::this_thread::sleep_for(milliseconds(40));
        const auto deadline = in(10000);
        while (seen.size() < 3 && Clock::now() < deadline) loop.runOnce(deadline);
        loop.runFor(0.05);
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
        // The canceller is added first, so that a thread held up between the two calls
        // still leaves it due before the victim.
        uint64_t victimId = 0;
        loop.addTimer(0.01, false, [&] { loop.cancelTimer(victimId); });
        victimId = loop.addTimer(0.02, false, [&] { victim = true; });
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

// Runs the loop until `done` holds or ten seconds have passed.
template <typename Done>
void runUntil(RunLoop& loop, Done done) {
    auto deadline = in(10000);
    while (!done() && Clock::now() < deadline) loop.runOnce(deadline);
}

size_t openDescriptorCount() {
    auto fds = std::filesystem::directory_iterator("/proc/self/fd");
    return std::distance(begin(fds), end(fds));
}

TEST(RunLoopDateTest, PassedDatesFireAtOnceAndEachDateOnce) {
    onFreshThread([] {
        auto& loop = RunLoop::current();
        size_t descriptors = openDescriptorCount();
        std::vector<std::string> seen;
        auto soon = WallClock::now() + milliseconds(40);
        loop.addDateTimer(soon, [&] {
            EXPECT_GE(WallClock::now(), soon) << "fired before its date";
            seen.push_back("soon");
        });
        loop.addDateTimer(WallClock::now() - std::chrono::hours(1),
                          [&] { seen.push_back("past"); });
        loop.addDateTimer(WallClock::time_point{}, [&] { seen.push_back("1970"); });
        runUntil(loop, [&] { return seen.size() == 3; });
        loop.runFor(0.05);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen.back(), "soon");
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"1970", "past", "soon"}));
        EXPECT_EQ(openDescriptorCount(), descriptors) << "a fired date keeps its timerfd";
    });
}

TEST(RunLoopDateTest, CancelledDatesNeverFire) {
    onFreshThread([] {
        auto& loop = RunLoop::current();
        size_t descriptors = openDescriptorCount();
        bool early = false, victim = false;
        auto passed = WallClock::now() - std::chrono::seconds(1);
        uint64_t cancelledBeforeRun = loop.addDateTimer(passed, [&] { early = true; });
        // Both are ready in the same round; the cancel made by the first to
        // run still holds for the other.
        uint64_t victimId = 0;
        loop.addDateTimer(passed, [&] { loop.cancelTimer(victimId); });
        victimId = loop.addDateTimer(passed, [&] { victim = true; });
        loop.cancelTimer(cancelledBeforeRun);
        loop.runFor(0.05);
        EXPECT_FALSE(early);
        EXPECT_FALSE(victim);
        EXPECT_EQ(openDescriptorCount(), descriptors) << "a cancelled date keeps its timerfd";
    });
}

// Setting the real-time clock, even to its own value, is a discontinuity that
// every cancel-on-set timerfd reports. Only root may do it.
bool stepClock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return clock_settime(CLOCK_REALTIME, &now) == 0;
}

TEST(RunLoopDateTest, DatesFireAtTheirDateAfterTheClockIsSet) {
    if (geteuid() != 0) GTEST_SKIP() << "setting the clock needs root";
    onFreshThread([] {
        auto& loop = RunLoop::current();
        bool passedFired = false, futureFired = false;
        // Already expired when the clock jumps: the jump makes the kernel
        // forget that expiry, so the loop has to notice that the date passed.
        loop.addDateTimer(WallClock::now() - std::chrono::seconds(1), [&] { passedFired = true; });
        auto future = WallClock::now() + milliseconds(200);
        loop.addDateTimer(future, [&] {
            EXPECT_GE(WallClock::now(), future) << "the jump fired it early";
            futureFired = true;
        });
        if (!stepClock()) GTEST_SKIP() << "clock_settime: " << strerror(errno);
        runUntil(loop, [&] { return passedFired && futureFired; });
        EXPECT_TRUE(passedFired);
        EXPECT_TRUE(futureFired);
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

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(RunLoopIntegrationTest, DescriptorShowsPostsUntilTheyAreServed) {
    onFreshThread([] {
        auto loop = RunLoop::currentShared();
        int fd = loop->integrationDescriptor();
        EXPECT_EQ(loop->integrationDescriptor(), fd);
        EXPECT_FALSE(readable(fd));
        bool ran = false;
        std::thread([&] { loop->post([&] { ran = true; }); }).join();
        EXPECT_TRUE(readable(fd));
        EXPECT_TRUE(loop->runOnce(Clock::now()));
        EXPECT_TRUE(ran);
        EXPECT_FALSE(readable(fd));
    });
}

TEST(RunLoopIntegrationTest, NextTimerDueIsTheEarliestTimer) {
    onFreshThread([] {
        auto& loop = RunLoop::current();
        EXPECT_FALSE(loop.nextTimerDue());
        auto before = Clock::now();
        loop.addTimer(30, false, [] {});
        uint64_t soon = loop.addTimer(10, false, [] {});
        ASSERT_TRUE(loop.nextTimerDue());
        EXPECT_GE(*loop.nextTimerDue(), before + std::chrono::seconds(10));
        EXPECT_LT(*loop.nextTimerDue(), before + std::chrono::seconds(20));
        loop.cancelTimer(soon);
        EXPECT_GE(*loop.nextTimerDue(), before + std::chrono::seconds(30));
    });
}

// Sources added before and after the descriptor was made, one of them a timer descriptor
// like the wall-clock timers use, and two sources on the same descriptor.
TEST_F(RunLoopFdTest, DescriptorShowsEveryReadySourceUntilRemoved) {
    onFreshThread([this] {
        auto& loop = RunLoop::current();
        int pipeCalls = 0, twinCalls = 0, timerCalls = 0;
        uint64_t pipeSource = loop.addFdSource(readEnd(), POLLIN, [&](short) { ++pipeCalls; });
        int fd = loop.integrationDescriptor();
        uint64_t twin = loop.addFdSource(readEnd(), POLLIN, [&](short) { ++twinCalls; });
        int timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
        ASSERT_GE(timer, 0);
        uint64_t timerSource = loop.addFdSource(timer, POLLIN, [&](short) {
            ++timerCalls;
            uint64_t expirations;
            ASSERT_EQ(read(timer, &expirations, sizeof expirations), 8);
        });
        EXPECT_FALSE(readable(fd));

        itimerspec soon{};
        soon.it_value.tv_nsec = 1;
        ASSERT_EQ(timerfd_settime(timer, 0, &soon, nullptr), 0);
        pollfd wait{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&wait, 1, 10000), 1);
        loop.runOnce(Clock::now());
        EXPECT_EQ(timerCalls, 1);
        EXPECT_FALSE(readable(fd));

        writeByte();
        EXPECT_TRUE(readable(fd));
        loop.runOnce(Clock::now());
        EXPECT_EQ(pipeCalls, 1);
        EXPECT_EQ(twinCalls, 1);
        loop.removeFdSource(twin);
        EXPECT_TRUE(readable(fd));  // the first source still watches the unread byte
        loop.removeFdSource(pipeSource);
        EXPECT_FALSE(readable(fd));
        loop.removeFdSource(timerSource);
        close(timer);
        readByte();
    });
}

// The owner check is an assertion: it runs in builds with assertions on (the sanitizer build).
TEST(RunLoopDeathTest, OnlyTheOwningThreadServesOrChangesALiveLoop) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are off in this build";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Call = std::function<void(RunLoop&)>;
    const std::vector<std::pair<const char*, Call>> foreignCalls = {
        {"addTimer", [](RunLoop& loop) { loop.addTimer(1, false, [] {}); }},
        {"addDateTimer",
         [](RunLoop& loop) { loop.addDateTimer(std::chrono::system_clock::now(), [] {}); }},
        {"cancelTimer", [](RunLoop& loop) { loop.cancelTimer(1); }},
        {"addFdSource", [](RunLoop& loop) { loop.addFdSource(0, POLLIN, [](short) {}); }},
        {"removeFdSource", [](RunLoop& loop) { loop.removeFdSource(1); }},
        {"runOnce", [](RunLoop& loop) { loop.runOnce(Clock::now()); }},
        {"runFor", [](RunLoop& loop) { loop.runFor(0); }},
        {"integrationDescriptor", [](RunLoop& loop) { loop.integrationDescriptor(); }},
    };
    RunLoop& owned = RunLoop::current();
    for (const auto& foreign : foreignCalls) {
        EXPECT_DEATH(std::thread([&] { foreign.second(owned); }).join(), "owner_") << foreign.first;
    }
    bool ran = false;
    std::thread([&] { EXPECT_TRUE(owned.post([&] { ran = true; })); }).join();
    owned.runOnce(Clock::now());
    EXPECT_TRUE(ran);

    // Once its thread has ended, whoever still holds the loop may cancel what it had set up.
    std::shared_ptr<RunLoop> orphan;
    uint64_t timer = 0;
    std::thread([&] {
        orphan = RunLoop::currentShared();
        timer = orphan->addTimer(60, false, [] {});
    }).join();
    orphan->cancelTimer(timer);
#endif
}

}  // namespace
}  // namespace tavi
