/*
 * Tests the bandwidth throttling helper against a fake clock: the time-of-day window that decides
 * whether the configured limit applies, the ceiling on the rate, the 60-second recheck of a
 * started helper, new settings, and the pacing sleep after each block. The fixture's clock hands
 * the helper three callbacks: current milliseconds, seconds of the day, and a sleep. The sleep
 * only records its length, advances nowMs and reports whether the backup is still uncancelled, so
 * exact sleeps can be checked without waiting.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/ThreadUtilities.h"
#include "transfer/QVRBandwidthThrottlingHelper.h"

namespace tavi {
namespace {

using Options = QVRBandwidthThrottlingHelper::Options;
constexpr uint32_t kCeiling = QVRBandwidthThrottlingHelper::kCeilingBitsPerSecond;

// A clock that only moves when told to; sleeps are recorded and pass at once.
class ThrottlingTest : public ::testing::Test {
  protected:
    // Some tests set the process-wide cancel flag themselves or through the helper; clearing it
    // keeps them from cancelling later tests.
    void TearDown() override { globalBackupCancelled = false; }

    QVRBandwidthThrottlingHelper::Clock clock() {
        return {[this] { return nowMs; }, [this] { return secondsOfDay; },
                [this](int64_t ms) {
                    sleeps.push_back(ms);
                    nowMs += ms;
                    if (cancelDuringSleep) globalBackupCancelled = true;
                    // A false return tells the helper the sleep ended in a cancel.
                    return !globalBackupCancelled;
                }};
    }

    int64_t nowMs = 1000000;
    int32_t secondsOfDay = 0;
    bool cancelDuringSleep = false;
    std::vector<int64_t> sleeps;
};

TEST_F(ThrottlingTest, WindowDecidesWhetherTheLimitIsInForce) {
    struct Case {
        int64_t always;
        int32_t start, end, now;
        bool inForce;
    };
    // Times are seconds of the day; 63059 is 17:30:59, still inside the window since only the
    // minute counts, while 63060 is 17:31 and outside. Across midnight 79200 (22:00) is out but
    // 79260 (22:01) is in.
    const Case cases[] = {
        // No window at all: in force whatever the always setting says.
        {0, 0, 0, 45000, true},
        // 09:00 to 17:30, both bounds included; seconds of the minute do not count.
        {0, 32400, 63000, 32400, true},
        {0, 32400, 63000, 63000, true},
        {0, 32400, 63000, 63059, true},
        {0, 32400, 63000, 32340, false},
        {0, 32400, 63000, 63060, false},
        // 22:00 to 06:00 across midnight, both bounds excluded.
        {0, 79200, 21600, 79200, false},
        {0, 79200, 21600, 21600, false},
        {0, 79200, 21600, 79260, true},
        {0, 79200, 21600, 0, true},
        {0, 79200, 21600, 21540, true},
        {0, 79200, 21600, 50000, false},
        // Start equal to end: that one minute only.
        {0, 36000, 36000, 36000, true},
        {0, 36000, 36000, 36059, true},
        {0, 36000, 36000, 36060, false},
        {0, 36000, 36000, 35940, false},
        // The always setting wins over the window; only its low byte counts.
        {1, 32400, 63000, 0, true},
        {256, 32400, 63000, 0, false},
        {257, 32400, 63000, 0, true},
    };
    for (const Case& c : cases) {
        secondsOfDay = c.now;
        // Options are {rate, always, start, end}; outside the window the helper reports kCeiling,
        // not the configured rate.
        QVRBandwidthThrottlingHelper helper({65536, c.always, c.start, c.end}, clock());
        EXPECT_EQ(helper.currentBitsPerSecond(), c.inForce ? 65536u : kCeiling)
            << c.start << "-" << c.end << " at " << c.now << " always " << c.always;
    }
}

TEST_F(ThrottlingTest, LimitsAreBoundedByTheCeiling) {
    struct Case {
        uint32_t configured;
        uint32_t expected;
    };
    // 5000000 is above the ceiling and is cut to it, while 0 stays 0 rather than meaning
    // unlimited.
    for (const Case& c :
         {Case{kCeiling, kCeiling}, Case{5000000, kCeiling}, Case{65536, 65536}, Case{0, 0}}) {
        QVRBandwidthThrottlingHelper helper({c.configured, 1, 0, 0}, clock());
        EXPECT_EQ(helper.currentBitsPerSecond(), c.expected) << c.configured;
    }
    QVRBandwidthThrottlingHelper defaults(Options{}, clock());
    EXPECT_EQ(defaults.currentBitsPerSecond(), kCeiling);
}

TEST_F(ThrottlingTest, StartedHelperLooksAtTheWindowEverySixtySeconds) {
    // At creation the window is closed, so both helpers start at the ceiling.
    secondsOfDay = 32340;  // 08:59, a minute before the window opens
    QVRBandwidthThrottlingHelper started({65536, 0, 32400, 63000}, clock());
    QVRBandwidthThrottlingHelper idle({65536, 0, 32400, 63000}, clock());
    started.start();

    secondsOfDay = 32400;
    // The window opened but only 59999 ms passed since the last check, so the old answer stands;
    // one more millisecond reaches the 60-second recheck.
    nowMs += 59999;
    EXPECT_EQ(started.currentBitsPerSecond(), kCeiling);
    nowMs += 1;
    EXPECT_EQ(started.currentBitsPerSecond(), 65536u);
    EXPECT_EQ(idle.currentBitsPerSecond(), kCeiling) << "never started: checked at creation only";

    // After stop the last answer, 65536, is kept even though 63060 lies outside the window and two
    // minutes pass.
    started.stop();
    secondsOfDay = 63060;
    nowMs += 120000;
    EXPECT_EQ(started.currentBitsPerSecond(), 65536u) << "stopped: no more checks";
}

TEST_F(ThrottlingTest, NewSettingsTakeEffectAtOnce) {
    QVRBandwidthThrottlingHelper helper(Options{}, clock());
    helper.start();
    // Rate 0 with always set applies at once, without waiting for the next recheck.
    helper.updateConfigOptions({0, 1, 0, 0});
    EXPECT_EQ(helper.currentBitsPerSecond(), 0u);
    // 40000 seconds lies inside the 09:00 to 17:30 window; after 60 seconds at 70000, outside it,
    // the recheck falls back to the ceiling.
    secondsOfDay = 40000;
    helper.updateConfigOptions({131072, 0, 32400, 63000});
    EXPECT_EQ(helper.currentBitsPerSecond(), 131072u);
    secondsOfDay = 70000;
    nowMs += 60000;
    EXPECT_EQ(helper.currentBitsPerSecond(), kCeiling);
}

TEST_F(ThrottlingTest, PacingSleepsWhatIsLeftOfTheBlocksShare) {
    // At 65536 bits/s a 16384-byte block, 131072 bits, has a 2000 ms share; 50 ms were spent, so
    // 1950 ms are slept, in pieces of at most 1000 ms as the expected sleeps show.
    QVRBandwidthThrottlingHelper helper({65536, 1, 0, 0}, clock());
    helper.startPacing();
    nowMs += 50;  // writing the block took 50 ms of its 2000 ms share
    EXPECT_TRUE(helper.paceBlock(16384));
    EXPECT_EQ(sleeps, (std::vector<int64_t>{1000, 950}));

    // A block that took longer than its share sleeps not at all, and earns the next block
    // no credit: the next one starts its share afresh.
    sleeps.clear();
    // 5000 ms exceed the 2000 ms share, so nothing is slept.
    nowMs += 5000;
    EXPECT_TRUE(helper.paceBlock(16384));
    EXPECT_TRUE(sleeps.empty());
    // The next share is timed from the end of the previous pace, so only 10 ms count against it
    // and 1990 ms are slept.
    nowMs += 10;
    EXPECT_TRUE(helper.paceBlock(16384));
    EXPECT_EQ(sleeps, (std::vector<int64_t>{1000, 990}));
}

TEST_F(ThrottlingTest, PacingAtTheCeilingHoldsAFullBlockToAnEighthOfASecond) {
    QVRBandwidthThrottlingHelper helper(Options{}, clock());
    helper.startPacing();
    // No time passed since startPacing, so the whole share of a full block at the ceiling, 125 ms,
    // is slept.
    EXPECT_TRUE(helper.paceBlock(16384));
    EXPECT_EQ(sleeps, (std::vector<int64_t>{125}));
}

TEST_F(ThrottlingTest, RateZeroCancelsTheBackup) {
    QVRBandwidthThrottlingHelper helper({0, 1, 0, 0}, clock());
    helper.startPacing();
    // A rate of 0 could never finish a block, so the helper sets the cancel flag and returns false
    // without sleeping.
    EXPECT_FALSE(helper.paceBlock(16384));
    EXPECT_TRUE(globalBackupCancelled);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(ThrottlingTest, CancelDuringPacingEndsTheSleep) {
    // At 8192 bits/s a 16384-byte block has a 16 second share, far more than one sleep piece.
    QVRBandwidthThrottlingHelper helper({8192, 1, 0, 0}, clock());
    helper.startPacing();
    globalBackupCancelled = true;
    // Already cancelled before pacing: returns false and sleeps not at all.
    EXPECT_FALSE(helper.paceBlock(16384));
    EXPECT_TRUE(sleeps.empty());

    globalBackupCancelled = false;
    cancelDuringSleep = true;
    // The cancel arrives during the first 1000 ms piece, so pacing stops there instead of sleeping
    // the rest of the share.
    EXPECT_FALSE(helper.paceBlock(16384));
    EXPECT_EQ(sleeps, (std::vector<int64_t>{1000}));
}

}  // namespace
}  // namespace tavi
