/*
 * Checks the wording of elapsed-time text, and whether two timestamps fall on the same local
 * calendar day under a fixed zone that the fixture sets.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "foundation/DateAdditions.h"
#include "support/ScopedTimeZone.h"

namespace tavi {
namespace {

TEST(DateAdditionsTest, HumanIntervalUsesLargestWholeUnit) {
    // Intervals under two minutes, even negative ones, read "1 minute". Larger ones truncate to
    // the largest whole unit, so 7199 s is "1 hour".
    const std::pair<double, const char*> cases[] = {
        {-30, "1 minute"},   {0, "1 minute"},    {59.9, "1 minute"}, {60, "1 minute"},
        {119, "1 minute"},   {120, "2 minutes"}, {3600, "1 hour"},   {7199, "1 hour"},
        {86399, "23 hours"}, {86400, "1 day"},   {172800, "2 days"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(humanIntervalForInterval(seconds), text) << seconds;
    }
    // 7300 s is 2 h 1 m 40 s, so even a slow run still reads "2 hours".
    EXPECT_EQ(humanTimeSince(double(time(nullptr)) - 7300), "2 hours");
}

class DateAdditionsTimeZoneTest : public ::testing::Test {
  private:
    ScopedTimeZone zone_{"EST5"};  // a fixed zone five hours behind UTC
};

TEST_F(DateAdditionsTimeZoneTest, SameDayFollowsLocalCalendar) {
    const double midnightUtc = 1767225600;  // 2026-01-01 00:00:00 UTC = 19:00 on Dec 31 local
    // 19 hours back is local midnight of the same local day, while 5 hours on is local midnight of
    // the next day.
    EXPECT_TRUE(isSameDay(midnightUtc, midnightUtc - 19 * 3600));
    EXPECT_FALSE(isSameDay(midnightUtc, midnightUtc + 5 * 3600));
    EXPECT_TRUE(isSameDay(midnightUtc + 5 * 3600, midnightUtc + 5 * 3600 + 86399.5));
    EXPECT_FALSE(isSameDay(midnightUtc, midnightUtc + 365 * 86400));  // a year later
}

}  // namespace
}  // namespace tavi
