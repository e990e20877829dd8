/*
 * Checks that LocalDates writes one instant as a date, a time and both together, in the short form
 * of each locale, shifted into the current time zone.
 */
#include "widgets/LocalDates.h"

#include <gtest/gtest.h>

#include "support/ScopedTimeZone.h"
#include "widgets/WidgetTestSupport.h"

namespace tavi {
namespace {

TEST(LocalDatesTest, DatesAreWrittenInTheUsersLocaleAndTimeZone) {
    ScopedTimeZone zone("EST5");  // five hours behind UTC all year
    const int64_t tenPastFiveUTC = 1700024400 + 600;  // 2023-11-15 05:10 UTC, 00:10 in the zone
    struct Case {
        const char* locale;
        const char* date;
        const char* time;
        const char* both;
    };
    // en_GB writes a four-digit year where the other two locales write two digits; only en_US uses
    // a 12-hour clock, so 00:10 becomes 12:10 AM.
    const Case cases[] = {
        {"en_US", "11/15/23", "12:10 AM", "11/15/23 12:10 AM"},
        {"de_DE", "15.11.23", "00:10", "15.11.23 00:10"},
        {"en_GB", "15/11/2023", "00:10", "15/11/2023 00:10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        ScopedLocale locale(c.locale);
        EXPECT_EQ(LocalDates::date(tenPastFiveUTC), c.date);
        EXPECT_EQ(LocalDates::time(tenPastFiveUTC), c.time);
        EXPECT_EQ(LocalDates::dateAndTime(tenPastFiveUTC), c.both);
    }
}

}  // namespace
}  // namespace tavi
