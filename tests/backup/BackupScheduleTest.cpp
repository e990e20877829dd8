/*
 * Tests how the next backup time is computed and how a scheduled start is decided. A table of
 * cases passes settings, the last backup, the current time and a running flag to the static
 * nextBackup under a chosen time zone. Each answer's date and idle-check flag is compared with the
 * expected values. Times are written with explicit UTC offsets and parsed by `at`, so they do not
 * depend on the zone in force. One fixture over a private settings root checks that readSettings
 * applies defaults and stored values, that a missing time of day is drawn once from an injected
 * random source and stored, and that scheduling logs its date. A derived fixture feeds injected
 * load and idle readings to mayStartScheduledBackup and checks its verdict and the debug lines it
 * writes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/BackupSchedule.h"
#include "foundation/QVRLog.h"
#include "model/Configuration.h"
#include "model/SettingsKeys.h"
#include "support/ScopedTimeZone.h"
#include "support/StderrCapture.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

using Clock = BackupSchedule::Clock;


// "2024-03-04 10:00 +0100" or "2024-03-04 10:00:01 +0100": the offset makes
// every reading unambiguous, whatever the zone in force.
Clock::time_point at(const std::string& text) {
    // second starts at 0 because the form without seconds never assigns it; whichever sscanf
    // succeeds assigns every other field.
    int year, month, day, hour, minute, second = 0, offset;
    char sign;
    // The form with seconds is tried first. On "2024-03-04 10:00 +0100" it stops after the minute
    // with 5 fields, so the short form rereads the whole string and second keeps 0.
    bool parsed = sscanf(text.c_str(), "%d-%d-%d %d:%d:%d %c%d", &year, &month, &day, &hour,
                         &minute, &second, &sign, &offset) == 8 ||
                  sscanf(text.c_str(), "%d-%d-%d %d:%d %c%d", &year, &month, &day, &hour, &minute,
                         &sign, &offset) == 7;
    // Malformed table text throws, so a typo fails the test instead of giving an arbitrary time.
    if (!parsed) throw std::invalid_argument(text);
    // Zero-initialised so no field that timegm reads is left indeterminate.
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // %c takes the sign, so %d reads only the digits as a decimal number. "+0100" gives 100, that
    // is 1 h 0 min = 3600 s. "-0500" gives 500, so 5 × 3600 = 18000, which is negated to -18000.
    int offsetSeconds = (offset / 100 * 3600 + offset % 100 * 60) * (sign == '-' ? -1 : 1);
    // timegm reads the fields as UTC whatever zone ScopedTimeZone has set, and subtracting the
    // offset turns the local reading into UTC: 10:00 +0100 becomes 09:00 UTC.
    return Clock::from_time_t(timegm(&utc) - offsetSeconds);
}

// Renders an expected or actual result for failure messages. The flag is spelled out because two
// results with the same date can differ only in it.
std::string describe(const std::optional<ScheduledBackup>& next) {
    if (!next) return "no timer";
    return BackupSchedule::formatDate(next->date) +
           (next->checkIdleAndLoad ? " with the idle check" : " without the idle check");
}

// These are the two zones whose daylight-saving changes the table crosses; each case time carries
// the offset in force at that moment.
constexpr char kBerlin[] = "Europe/Berlin";
constexpr char kNewYork[] = "America/New_York";

// One row of the schedule table. Its settings, last backup, current time and running flag are
// passed to nextBackup while zone is in force.
struct ScheduleCase {
    const char* what;
    const char* zone;
    BackupScheduleSettings settings;
    // Both are strings in the format `at` parses. last may lie after now, and the table expects
    // such a last backup to count as now.
    const char* last;
    const char* now;
    bool running;
    const char* expected;  // nullptr: no timer
    // The expected idle-check flag, compared only when expected is set.
    bool checkIdleAndLoad;
};

// Fields not named keep the struct's own defaults. The table's expectations rely on those meaning
// daily on at minute 0, automatic off, not weekly and an interval of 1.
constexpr BackupScheduleSettings kAutomaticOnly{.automatic = true, .daily = false};
constexpr BackupScheduleSettings kDailyAt3{.dailyHour = 3};
constexpr BackupScheduleSettings kBothAtNoon{.automatic = true, .dailyHour = 12};
constexpr BackupScheduleSettings kBothAt11{.automatic = true, .dailyHour = 11};
constexpr BackupScheduleSettings kDailyAt0230{.dailyHour = 2, .dailyMinute = 30};

// Weekly mode on weekday, repeating every interval weeks. The rows dated 2024-03-24 and 2024-03-04
// show that 0 is Sunday and 1 is Monday. Both values pass through unchecked so the table can test
// out-of-range input.
BackupScheduleSettings weekly(int32_t weekday, int32_t interval, int hour = 3) {
    return {.dailyHour = hour, .weekly = true, .weekday = weekday, .interval = interval};
}

// Daily mode at 03:00 every interval days; a backup on 2024-03-04 with interval 3 expects
// 2024-03-07 03:00.
BackupScheduleSettings everyNDays(int32_t interval) {
    return {.dailyHour = 3, .interval = interval};
}

// 2024-03-04 was a Monday. Berlin changes to summer time on 2024-03-31 at
// 02:00 (to 03:00) and back on 2024-10-27 at 03:00 (to 02:00).
const std::vector<ScheduleCase> kScheduleCases = {
    {"both modes off",
     kBerlin,
     {.daily = false},
     "2024-03-04 10:00 +0100",
     "2024-03-04 10:30 +0100",
     false,
     nullptr,
     false},
    {"automatic: two hours after the last backup", kBerlin, kAutomaticOnly,
     "2024-03-04 10:00 +0100", "2024-03-04 10:30 +0100", false, "2024-03-04 12:00 +0100", true},
    {"automatic, refused at its date: 300 s later, still checked", kBerlin, kAutomaticOnly,
     "2024-03-04 10:00 +0100", "2024-03-04 12:00:01 +0100", false, "2024-03-04 12:05:01 +0100",
     true},
    {"automatic, past while a run goes: two hours ahead", kBerlin, kAutomaticOnly,
     "2024-03-04 10:00 +0100", "2024-03-04 13:00 +0100", true, "2024-03-04 15:00 +0100", true},
    {"daily at 03:00, last yesterday 10:00, now 02:00", kBerlin, kDailyAt3,
     "2024-03-03 10:00 +0100", "2024-03-04 02:00 +0100", false, "2024-03-04 03:00 +0100", false},
    {"daily at 03:00, last yesterday 10:00, now 09:00: the slot passed", kBerlin, kDailyAt3,
     "2024-03-03 10:00 +0100", "2024-03-04 09:00 +0100", false, "2024-03-04 09:05 +0100", false},
    {"daily slot refused at its date (bandwidth 0): 300 s later", kBerlin, kDailyAt3,
     "2024-03-03 10:00 +0100", "2024-03-04 03:00:01 +0100", false, "2024-03-04 03:05:01 +0100",
     false},
    {"daily slot past while a run goes: two hours ahead", kBerlin, kDailyAt3,
     "2024-03-03 10:00 +0100", "2024-03-04 09:00 +0100", true, "2024-03-04 11:00 +0100", false},
    {"daily at 03:00, last today 02:00", kBerlin, kDailyAt3, "2024-03-04 02:00 +0100",
     "2024-03-04 02:30 +0100", false, "2024-03-04 03:00 +0100", false},
    {"daily at 03:00, last exactly at today's slot: that slot is still due", kBerlin, kDailyAt3,
     "2024-03-04 03:00 +0100", "2024-03-04 03:10 +0100", false, "2024-03-04 03:15 +0100", false},
    {"every 3 days", kBerlin, everyNDays(3), "2024-03-04 10:00 +0100", "2024-03-04 10:30 +0100",
     false, "2024-03-07 03:00 +0100", false},
    {"weekly on Monday every 2 weeks, last a Monday 10:00", kBerlin, weekly(1, 2),
     "2024-03-04 10:00 +0100", "2024-03-04 10:30 +0100", false, "2024-03-18 03:00 +0100", false},
    {"weekly on Monday every week, last a Monday 10:00", kBerlin, weekly(1, 1),
     "2024-03-04 10:00 +0100", "2024-03-04 10:30 +0100", false, "2024-03-11 03:00 +0100", false},
    {"weekly on Saturday, last a Monday", kBerlin, weekly(6, 1), "2024-03-04 10:00 +0100",
     "2024-03-04 10:30 +0100", false, "2024-03-09 03:00 +0100", false},
    {"both at 12:00: the tie keeps the idle check", kBerlin, kBothAtNoon, "2024-03-04 10:00 +0100",
     "2024-03-04 10:30 +0100", false, "2024-03-04 12:00 +0100", true},
    {"both, scheduled 11:00 before automatic 12:00", kBerlin, kBothAt11, "2024-03-04 10:00 +0100",
     "2024-03-04 10:30 +0100", false, "2024-03-04 11:00 +0100", false},
    {"both, automatic before tomorrow's slot",
     kBerlin,
     {.automatic = true, .dailyHour = 3},
     "2024-03-04 10:00 +0100",
     "2024-03-04 10:30 +0100",
     false,
     "2024-03-04 12:00 +0100",
     true},

    {"a day across the spring change is one calendar day", kBerlin, kDailyAt3,
     "2024-03-30 10:00 +0100", "2024-03-30 10:30 +0100", false, "2024-03-31 03:00 +0200", false},
    {"a time of day the spring change skips comes an hour later", kBerlin, kDailyAt0230,
     "2024-03-30 10:00 +0100", "2024-03-30 10:30 +0100", false, "2024-03-31 03:30 +0200", false},
    {"the day after the skipped time keeps its time of day", kBerlin, kDailyAt0230,
     "2024-03-31 03:40 +0200", "2024-03-31 03:50 +0200", false, "2024-04-01 02:30 +0200", false},
    {"a repeated time of day is its first occurrence", kBerlin, kDailyAt0230,
     "2024-10-26 10:00 +0200", "2024-10-26 10:30 +0200", false, "2024-10-27 02:30 +0200", false},
    {"a backup in the repeated hour counts for the day", kBerlin, kDailyAt0230,
     "2024-10-27 02:40 +0200", "2024-10-27 02:50 +0200", false, "2024-10-28 02:30 +0100", false},
    {"a day across the autumn change is one calendar day", kBerlin, kDailyAt3,
     "2024-10-26 10:00 +0200", "2024-10-26 10:30 +0200", false, "2024-10-27 03:00 +0100", false},
    {"a week across the spring change", kBerlin, weekly(0, 1), "2024-03-24 10:00 +0100",
     "2024-03-24 10:30 +0100", false, "2024-03-31 03:00 +0200", false},
    {"the automatic date counts elapsed time, not clock readings", kBerlin, kAutomaticOnly,
     "2024-03-31 01:30 +0100", "2024-03-31 01:40 +0100", false, "2024-03-31 04:30 +0200", true},
    {"a day across New York's spring change",
     kNewYork,
     {.dailyHour = 23},
     "2024-03-09 23:30 -0500",
     "2024-03-09 23:40 -0500",
     false,
     "2024-03-10 23:00 -0400",
     false},

    {"a weekday above 6 counts modulo 7", kBerlin, weekly(8, 1), "2024-03-04 10:00 +0100",
     "2024-03-04 10:30 +0100", false, "2024-03-11 03:00 +0100", false},
    {"a negative weekday counts modulo 7", kBerlin, weekly(-6, 1), "2024-03-04 10:00 +0100",
     "2024-03-04 10:30 +0100", false, "2024-03-11 03:00 +0100", false},
    {"a weekly interval of 0 is 1", kBerlin, weekly(1, 0), "2024-03-04 10:00 +0100",
     "2024-03-04 10:30 +0100", false, "2024-03-11 03:00 +0100", false},
    {"a daily interval below 1 is 1", kBerlin, everyNDays(-4), "2024-03-04 10:00 +0100",
     "2024-03-04 10:30 +0100", false, "2024-03-05 03:00 +0100", false},
    {"a last backup in the future counts as now (automatic)", kBerlin, kAutomaticOnly,
     "2024-09-01 10:00 +0200", "2024-03-04 10:30 +0100", false, "2024-03-04 12:30 +0100", true},
    {"a last backup in the future counts as now (daily)", kBerlin, kDailyAt3,
     "2024-09-01 10:00 +0200", "2024-03-04 10:30 +0100", false, "2024-03-05 03:00 +0100", false},
};

// Inputs and expectations both come from at(), so only nextBackup's own calendar arithmetic
// depends on each row's zone. A row whose expected is nullptr expects an empty optional.
TEST(BackupScheduleTest, NextBackupFollowsTheSettingsAndTheCalendar) {
    for (const ScheduleCase& c : kScheduleCases) {
        // The zone is restored at the end of each iteration, so no row's zone leaks into the next.
        ScopedTimeZone zone(c.zone);
        std::optional<ScheduledBackup> expected;
        if (c.expected) expected = ScheduledBackup{at(c.expected), c.checkIdleAndLoad};
        std::optional<ScheduledBackup> next =
            BackupSchedule::nextBackup(c.settings, at(c.last), at(c.now), c.running);
        // The loop goes on past a failure, so the row's label and both results in words identify
        // which row failed.
        EXPECT_EQ(next, expected) << c.what << ": got " << describe(next) << ", expected "
                                  << describe(expected);
    }
}

// The 03:00:00 slot lies half a second before last, so it counts as taken and the next slot is a
// day later. In the table, a last backup exactly at the slot leaves that slot due five minutes on.
TEST(BackupScheduleTest, ASlotAFractionOfASecondBeforeTheLastBackupHasPassed) {
    ScopedTimeZone zone(kBerlin);
    Clock::time_point last = at("2024-03-04 03:00 +0100") + std::chrono::milliseconds(500);
    EXPECT_EQ(BackupSchedule::nextBackup(kDailyAt3, last, last, false),
              (ScheduledBackup{at("2024-03-05 03:00 +0100"), false}));
}

// Intervals at the int32 maximum are tried in days and in weeks. The test asks only for a date
// more than 200 years ahead, which fails if the far date came back as an earlier time.
TEST(BackupScheduleTest, AHugeIntervalGivesAFarDateWithinTheClockRange) {
    ScopedTimeZone zone(kBerlin);
    Clock::time_point now = at("2024-03-04 10:30 +0100");
    for (bool isWeekly : {false, true}) {
        BackupScheduleSettings settings{
            .dailyHour = 3, .weekly = isWeekly, .interval = std::numeric_limits<int32_t>::max()};
        std::optional<ScheduledBackup> next =
            BackupSchedule::nextBackup(settings, at("2024-03-04 10:00 +0100"), now, false);
        ASSERT_TRUE(next);
        EXPECT_GT(next->date, now + std::chrono::hours(24 * 365 * 200)) << describe(next);
    }
}

// Settings come from state.db under a private root.
class BackupScheduleSettingsTest : public ::testing::Test {
  protected:
    // If no configuration can be opened, the ASSERT here ends the test before its body runs.
    void SetUp() override {
        configuration_ = Configuration::configuration("TaviBackup", std::nullopt);
        ASSERT_TRUE(configuration_);
    }

    // A source that hands out `values` in order and fails the test if asked for more.
    BackupSchedule::RandomSource draws(std::vector<uint32_t> values) {
        // The vector is copied into the lambda, and next counts the draws. A draw past the end
        // records a failure and answers 0 so the test goes on; draws({}) therefore fails any test
        // that draws at all.
        return [values, next = size_t{0}]() mutable {
            if (next == values.size()) {
                ADD_FAILURE() << "drew more numbers than expected";
                return uint32_t{0};
            }
            return values[next++];
        };
    }

    // The time of day stored under the daily-time key, or nullopt when nothing is stored.
    std::optional<Clock::time_point> storedTimeOfDay() {
        return configuration_->dateSettingForKey(QVRSchedulingDailyTimeKey);
    }

    // Members are built in declaration order, so the zone and the private root exist before SetUp
    // opens the configuration, and configuration_ is destroyed before root_.
    ScopedTimeZone zone_{kBerlin};
    ScopedTaviRoot root_;
    std::unique_ptr<Configuration> configuration_;
};

TEST_F(BackupScheduleSettingsTest, DefaultsApplyToAnEmptyStore) {
    // Two draws are on hand because daily is on by default and no time of day is stored, the case
    // in which a time gets drawn.
    BackupSchedule schedule(draws({0, 0}));
    BackupScheduleSettings settings = schedule.readSettings(*configuration_);
    EXPECT_FALSE(settings.automatic);
    EXPECT_EQ(settings.automaticIdleMinutes, 15);
    EXPECT_EQ(settings.automaticMaxLoadPercent, 30);
    EXPECT_TRUE(settings.daily);
    EXPECT_FALSE(settings.weekly);
    EXPECT_EQ(settings.weekday, 0);
    EXPECT_EQ(settings.interval, 1);
}

TEST_F(BackupScheduleSettingsTest, StoredSettingsAreRead) {
    configuration_->setBoolSetting(true, QVRSchedulingAutomaticKey);
    // The expectations below show that the idle-time key feeds automaticIdleMinutes and the
    // system-idle-time key feeds automaticMaxLoadPercent.
    configuration_->setIntSetting(5, QVRSchedulingAutomaticIdleTimeKey);
    configuration_->setIntSetting(60, QVRSchedulingAutomaticSystemIdleTimeKey);
    configuration_->setBoolSetting(true, QVRSchedulingDailyWeeklyKey);
    configuration_->setIntSetting(4, QVRSchedulingDailyWeekdayKey);
    configuration_->setIntSetting(2, QVRSchedulingDailyIntervalKey);
    // The pane stores a whole date; only its local hour and minute count.
    configuration_->setDateSetting(at("2023-06-15 21:45:30 +0200"), QVRSchedulingDailyTimeKey);
    // A time of day is stored, so reading the settings must draw nothing.
    BackupScheduleSettings settings = BackupSchedule(draws({})).readSettings(*configuration_);
    EXPECT_TRUE(settings.automatic);
    EXPECT_EQ(settings.automaticIdleMinutes, 5);
    EXPECT_EQ(settings.automaticMaxLoadPercent, 60);
    EXPECT_TRUE(settings.weekly);
    EXPECT_EQ(settings.weekday, 4);
    EXPECT_EQ(settings.interval, 2);
    // 21:45:30 +0200 is 21:45 local in Berlin summer time, giving hour 21 and minute 45; the
    // seconds are dropped.
    EXPECT_EQ(settings.dailyHour, 21);
    EXPECT_EQ(settings.dailyMinute, 45);

    // Only the daily key is turned off; the other stored values remain.
    configuration_->setBoolSetting(false, QVRSchedulingDailyKey);
    EXPECT_FALSE(BackupSchedule(draws({})).readSettings(*configuration_).daily);
}

// Each row clears the stored time and lets one scheduling draw r1 then r2. It then checks the
// stored time of day, written as a date on 2000-01-01 in Berlin winter time. The last row uses the
// largest possible draws.
TEST_F(BackupScheduleSettingsTest, AMissingTimeOfDayIsDrawnOnceAndStored) {
    struct Draw {
        uint32_t r1, r2;
        const char* stored;
    };
    const Draw kDraws[] = {
        {0, 0, "2000-01-01 00:00 +0100"},
        {23, 6, "2000-01-01 11:30 +0100"},
        {std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(),
         "2000-01-01 03:45 +0100"},
    };
    for (const Draw& d : kDraws) {
        // An empty value removes the stored time, so every row starts from an empty store.
        configuration_->setSetting({}, QVRSchedulingDailyTimeKey);
        BackupSchedule schedule(draws({d.r1, d.r2}));
        // last and now are the same moment, 13:00 on 2024-03-04.
        Clock::time_point last = at("2024-03-04 13:00 +0100");
        std::optional<ScheduledBackup> first =
            schedule.scheduleNextBackup(*configuration_, last, last, false);
        EXPECT_EQ(storedTimeOfDay(), at(d.stored)) << d.r1 << ", " << d.r2;
        // Later schedulings draw nothing and use the stored time.
        EXPECT_EQ(schedule.scheduleNextBackup(*configuration_, last, last, false), first);
        // A fresh schedule with no values shows that the result rests on the stored time alone.
        EXPECT_EQ(BackupSchedule(draws({})).scheduleNextBackup(*configuration_, last, last, false),
                  first);
        EXPECT_EQ(storedTimeOfDay(), at(d.stored));
    }
}

// With automatic on and daily off, nothing may be stored under the time-of-day key. draws({}) also
// fails the test if a draw is attempted.
TEST_F(BackupScheduleSettingsTest, NoTimeOfDayIsDrawnWhileScheduledBackupsAreOff) {
    configuration_->setBoolSetting(false, QVRSchedulingDailyKey);
    configuration_->setBoolSetting(true, QVRSchedulingAutomaticKey);
    BackupSchedule(draws({})).readSettings(*configuration_);
    EXPECT_EQ(storedTimeOfDay(), std::nullopt);
}

TEST_F(BackupScheduleSettingsTest, TheScheduledDateIsLogged) {
    TemporaryFolder folder;
    // A stored 03:00 with a last backup at 10:00 on 2024-03-04, past that day's slot, gives 03:00
    // the next day, logged with seconds and offset.
    configuration_->setDateSetting(at("2000-01-01 03:00 +0100"), QVRSchedulingDailyTimeKey);
    {
        // This capture ends with the block, so the second one below starts from an empty log.
        StderrCapture capture(folder / "log");
        BackupSchedule(draws({})).scheduleNextBackup(*configuration_, at("2024-03-04 10:00 +0100"),
                                                     at("2024-03-04 10:30 +0100"), false);
        EXPECT_NE(capture.text().find("Scheduling backup for 2024-03-05 03:00:00 +0100\n"),
                  std::string::npos)
            << capture.text();
    }
    // With daily off and automatic at its default off there is no next backup. The call answers
    // nothing and writes nothing at all to stderr.
    configuration_->setBoolSetting(false, QVRSchedulingDailyKey);
    StderrCapture capture(folder / "log");
    EXPECT_FALSE(BackupSchedule(draws({})).scheduleNextBackup(
        *configuration_, at("2024-03-04 10:00 +0100"), at("2024-03-04 10:30 +0100"), false));
    EXPECT_EQ(capture.text(), "");
}

// The lines a scheduled start writes, without their prefixes.
std::vector<std::string> messageLines(const std::string& log) {
    // Splits the log at newlines and cuts each line to begin at "startScheduledBackup: ", or
    // failing that at "The ", where the warnings begin; other lines stay whole.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        // With no further newline, end is npos and substr takes the rest. A final newline ends the
        // loop without adding an empty last line.
        std::string line = log.substr(start, end - start);
        size_t message = line.find("startScheduledBackup: ");
        if (message == std::string::npos) message = line.find("The ");
        lines.push_back(message == std::string::npos ? line : line.substr(message));
        start = end == std::string::npos ? log.size() : end + 1;
    }
    return lines;
}

class ScheduledStartTest : public BackupScheduleSettingsTest {
  protected:
    // Debug priority makes the decision write its reasoning lines; TearDown puts back the priority
    // saved here.
    void SetUp() override {
        BackupScheduleSettingsTest::SetUp();
        savedPriority_ = QVRLogGetPriority();
        QVRLogSetPriority(QVRLogLevelDebug);
    }
    void TearDown() override { QVRLogSetPriority(savedPriority_); }

    // Runs the decision with these readings; a reading that must not be
    // taken is std::nullopt. Answers the decision and the lines written.
    std::pair<bool, std::vector<std::string>> decide(bool check, std::optional<float> load,
                                                     std::optional<int64_t> idle) {
        // Each decision gets its own capture. The lambdas take the readings by reference, and the
        // call uses them only before this method returns.
        StderrCapture capture(folder_ / "log");
        bool start = schedule_.mayStartScheduledBackup(
            *configuration_, check,
            [&] {
                EXPECT_TRUE(load) << "measured the load";
                return load.value_or(0);
            },
            [&] {
                EXPECT_TRUE(idle) << "read the idle time";
                return idle.value_or(0);
            });
        return {start, messageLines(capture.text())};
    }

    TemporaryFolder folder_;
    BackupSchedule schedule_;
    int savedPriority_ = 0;
};

// The load limit is 30 percent and the idle time 15 minutes, which the lines show as 900 required
// seconds. A load equal to the limit passes (30 against 30), but an idle time equal to the
// requirement fails (900 against 900); 901 passes.
TEST_F(ScheduledStartTest, TheIdleCheckComparesLoadAndIdleTimeWithTheSettings) {
    configuration_->setIntSetting(30, QVRSchedulingAutomaticSystemIdleTimeKey);
    configuration_->setIntSetting(15, QVRSchedulingAutomaticIdleTimeKey);
    // With the check on, the key's name is logged; with it off, the logged value is "(null)".
    const std::string exists =
        "startScheduledBackup: CheckIdleAndLoad key exists? CheckIdleAndLoad";
    struct Case {
        bool check;
        std::optional<float> load;
        std::optional<int64_t> idle;
        bool start;
        std::vector<std::string> lines;
    };
    // Without the check nothing is measured and the start goes ahead. A load of 50, over 30, ends
    // the decision before the idle time is read, which is why that row's idle is nullopt.
    const Case kCases[] = {
        {false,
         std::nullopt,
         std::nullopt,
         true,
         {"startScheduledBackup: CheckIdleAndLoad key exists? (null)"}},
        {true,
         50.0f,
         std::nullopt,
         false,
         {exists, "startScheduledBackup: required cpu load 30, actual cpu load 50.000000",
          "startScheduledBackup: cpu not idle"}},
        {true,
         30.0f,
         901,
         true,
         {exists, "startScheduledBackup: required cpu load 30, actual cpu load 30.000000",
          "startScheduledBackup: cpu idle",
          "startScheduledBackup: required idle seconds 900, actual idle seconds 901",
          "startScheduledBackup: user idle"}},
        {true,
         2.5f,
         900,
         false,
         {exists, "startScheduledBackup: required cpu load 30, actual cpu load 2.500000",
          "startScheduledBackup: cpu idle",
          "startScheduledBackup: required idle seconds 900, actual idle seconds 900",
          "startScheduledBackup: user not idle"}},
    };
    for (const Case& c : kCases) {
        auto [start, lines] = decide(c.check, c.load, c.idle);
        // The last expected line labels the row, since it states the verdict.
        EXPECT_EQ(start, c.start) << c.lines.back();
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(ScheduledStartTest, UnknownReadingsMeanNotIdleAndAreReportedOnce) {
    // Even a setting that any measured idle time passes.
    configuration_->setIntSetting(-1, QVRSchedulingAutomaticIdleTimeKey);
    const std::string loadWarning =
        "The processor load cannot be measured; automatic backups wait until it can";
    const std::string idleWarning =
        "The user's idle time cannot be measured; automatic backups wait until it can";
    // Both rounds use the same schedule_. Each warning must appear in the first round only, so it
    // is reported once per schedule.
    for (int round = 0; round < 2; ++round) {
        // NaN and infinity both refuse the start, but only NaN produces the load warning.
        for (float load : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
            auto [start, lines] = decide(true, load, std::nullopt);
            EXPECT_FALSE(start);
            EXPECT_EQ(lines.back(), "startScheduledBackup: cpu not idle");
            bool warned = std::find(lines.begin(), lines.end(), loadWarning) != lines.end();
            // lines[1] is the line that reports the actual load, shown for context.
            EXPECT_EQ(warned, round == 0 && std::isnan(load)) << lines[1];
        }
        // A load of 0 passes, so the decision reaches the idle reading. -1 is refused as not idle
        // and warned about in the first round only.
        auto [start, lines] = decide(true, 0.0f, -1);
        EXPECT_FALSE(start);
        EXPECT_EQ(lines.back(), "startScheduledBackup: user not idle");
        bool warned = std::find(lines.begin(), lines.end(), idleWarning) != lines.end();
        EXPECT_EQ(warned, round == 0);
    }
}

}  // namespace
}  // namespace tavi
