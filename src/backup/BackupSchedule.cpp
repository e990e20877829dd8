/*
 * Turns the stored scheduling settings into the date of the next backup, and decides whether a
 * scheduled backup may start now. readSettings reads the configuration and, when daily backups
 * have no time of day yet, seeds and stores a random one. nextBackup takes the earlier of the
 * automatic interval and the daily or weekly slot. mayStartScheduledBackup checks processor load
 * and user idle time. Calendar arithmetic works in whole seconds and local days, using localtime_r
 * offsets rather than mktime. The two logged flags limit each unmeasurable-input warning to one
 * line per schedule object.
 */
#include "backup/BackupSchedule.h"

#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <memory>
#include <random>

#include "foundation/DateAdditions.h"
#include "foundation/QVRLog.h"
#include "model/Configuration.h"
#include "model/SettingsKeys.h"

namespace tavi {

namespace {

using Clock = BackupSchedule::Clock;

constexpr int64_t kSecondsPerDay = 86400;
// Local days from 1970-01-01 to 2000-01-01.
constexpr int64_t kFirstDayOf2000 = 10957;

int64_t floorDiv(int64_t a, int64_t b) {
    // Rounds toward negative infinity: floorDiv(-1, 86400) is -1 where plain division gives 0, so
    // an instant before 1970 lands on the previous day.
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

int64_t floorMod(int64_t a, int64_t b) {
    // The result takes the sign of b: floorMod(-3, 7) is 4, so a weekday stays in 0..6 even when
    // the stored value is negative.
    return a - floorDiv(a, b) * b;
}

int64_t toSeconds(Clock::time_point time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Saturates where the clock's range ends (a huge stored interval).
Clock::time_point fromSeconds(int64_t seconds) {
    // The bound is symmetric around zero and one second inside what the clock's duration can hold,
    // so the converted time_point never overflows.
    constexpr int64_t limit =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    return Clock::time_point(std::chrono::seconds(std::clamp(seconds, -limit, limit)));
}

bool localTime(int64_t seconds, std::tm& local) {
    time_t t = static_cast<time_t>(seconds);
    // The reentrant form fills the caller's tm; a failed conversion is reported as false so
    // callers can fall back.
    return localtime_r(&t, &local) != nullptr;
}

// Seconds east of UTC in force at that instant.
int64_t utcOffsetAt(int64_t seconds) {
    std::tm local{};
    // tm_gmtoff gives seconds east of UTC; an instant that cannot be converted counts as offset 0.
    return localTime(seconds, local) ? local.tm_gmtoff : 0;
}

int64_t wallClockAt(int64_t seconds) {
    return seconds + utcOffsetAt(seconds);
}

// The instant at which the local clock reads `wall` (seconds since 1970 as if
// local time were UTC). mktime is not used: for a repeated reading glibc's
// answer depends on its previous calls.
int64_t instantOfWallClock(int64_t wall) {
    int64_t offsetBefore = utcOffsetAt(wall - kSecondsPerDay);
    int64_t offsetAfter = utcOffsetAt(wall + kSecondsPerDay);
    std::optional<int64_t> earliest;
    // Offsets a day either side straddle any transition near `wall`. With summer +7200 and winter
    // +3600, the reading 02:30 on the night the clock goes back matches both candidates, and the
    // smaller instant, wall - 7200, is the first occurrence.
    for (int64_t offset : {offsetBefore, offsetAfter}) {
        int64_t instant = wall - offset;
        if (wallClockAt(instant) == wall) earliest = std::min(earliest.value_or(instant), instant);
    }
    // A reading the clock skips: read it with the offset in force before the
    // jump, which puts it the jump's length later.
    return earliest.value_or(wall - offsetBefore);
}

// Local calendar days since 1970-01-01.
int64_t localDay(int64_t seconds) {
    return floorDiv(wallClockAt(seconds), kSecondsPerDay);
}

// 0 Sunday ... 6 Saturday; 1970-01-01 was a Thursday.
int64_t weekdayOf(int64_t day) {
    // Day 0 gives 4 (Thursday); day -1 gives 3 (Wednesday).
    return floorMod(day + 4, 7);
}

int64_t slotOn(int64_t day, const BackupScheduleSettings& settings) {
    // The hour and minute are local wall-clock time, so a slot inside a skipped hour still maps to
    // a real instant.
    return instantOfWallClock(day * kSecondsPerDay + settings.dailyHour * 3600 +
                              settings.dailyMinute * 60);
}

// The first slot of the time of day after the last slot strictly before the
// last backup: the next day (or the nth), or the chosen weekday (n weeks on).
Clock::time_point scheduledDate(const BackupScheduleSettings& settings, Clock::time_point last) {
    // Slots fall on whole seconds: one is not earlier than `last` when it is
    // not earlier than `last` rounded up.
    int64_t lastSeconds = std::chrono::ceil<std::chrono::seconds>(last.time_since_epoch()).count();
    // Steps back from the last backup's local day until the slot is strictly earlier. With an
    // 08:00 slot, a backup at 08:30 keeps that day, while one at 07:59 steps back a day; either
    // way the next daily slot is the 08:00 after it.
    int64_t day = localDay(lastSeconds);
    while (slotOn(day, settings) >= lastSeconds) --day;
    // A zero or negative stored interval counts as 1, so the result never repeats the base slot.
    int64_t interval = std::max<int64_t>(settings.interval, 1);
    if (settings.weekly) {
        int64_t weekday = floorMod(settings.weekday, 7);
        // The do-while advances at least one day, so the result is after the base slot. With a
        // Monday base, weekday 3 and interval 2, it reaches Wednesday, then adds one more week.
        do {
            ++day;
        } while (weekdayOf(day) != weekday);
        day += 7 * interval - 7;
    } else {
        day += interval;
    }
    // A huge interval saturates here instead of overflowing the clock.
    return fromSeconds(slotOn(day, settings));
}

BackupSchedule::RandomSource deviceRandom() {
    // The device is shared, so every copy of the returned function draws from one random_device.
    auto device = std::make_shared<std::random_device>();
    return [device] { return static_cast<uint32_t>((*device)()); };
}

void logOnce(bool& logged, const char* message) {
    if (logged) return;
    logged = true;
    QVRLogWarning("%s", message);
}

}  // namespace

BackupSchedule::BackupSchedule(RandomSource random)
    : random_(random ? std::move(random) : deviceRandom()) {}

BackupScheduleSettings BackupSchedule::readSettings(Configuration& configuration) {
    BackupScheduleSettings settings;
    settings.automatic =
        configuration.boolSettingForKey(QVRSchedulingAutomaticKey, settings.automatic);
    settings.automaticIdleMinutes = configuration.intSettingForKey(
        QVRSchedulingAutomaticIdleTimeKey, settings.automaticIdleMinutes);
    settings.automaticMaxLoadPercent = configuration.intSettingForKey(
        QVRSchedulingAutomaticSystemIdleTimeKey, settings.automaticMaxLoadPercent);
    settings.daily = configuration.boolSettingForKey(QVRSchedulingDailyKey, settings.daily);
    settings.weekly = configuration.boolSettingForKey(QVRSchedulingDailyWeeklyKey, settings.weekly);
    settings.weekday =
        configuration.intSettingForKey(QVRSchedulingDailyWeekdayKey, settings.weekday);
    settings.interval =
        configuration.intSettingForKey(QVRSchedulingDailyIntervalKey, settings.interval);
    // The time of day is read and seeded only when daily backups are on; otherwise dailyHour and
    // dailyMinute keep their defaults.
    if (settings.daily) {
        std::optional<Clock::time_point> timeOfDay =
            configuration.dateSettingForKey(QVRSchedulingDailyTimeKey);
        if (!timeOfDay) {
            timeOfDay = seededTimeOfDay();
            // Writing the seeded date back makes later reads return the same time instead of
            // drawing a new one.
            configuration.setDateSetting(*timeOfDay, QVRSchedulingDailyTimeKey);
        }
        std::tm local{};
        // Only the stored date's local hour and minute are used. Its date part is ignored, and a
        // failed conversion leaves the defaults.
        if (localTime(toSeconds(*timeOfDay), local)) {
            settings.dailyHour = local.tm_hour;
            settings.dailyMinute = local.tm_min;
        }
    }
    return settings;
}

Clock::time_point BackupSchedule::seededTimeOfDay() {
    // Hour 0 to 11, minute 0, 15, 30 or 45, placed as a local reading on the first day of 2000.
    uint32_t hour = random_() % 12;
    uint32_t minute = random_() % 4 * 15;
    return fromSeconds(
        instantOfWallClock(kFirstDayOf2000 * kSecondsPerDay + hour * 3600 + minute * 60));
}

std::optional<ScheduledBackup> BackupSchedule::nextBackup(const BackupScheduleSettings& settings,
                                                          Clock::time_point lastBackupTime,
                                                          Clock::time_point now,
                                                          bool backupRunning) {
    if (!settings.automatic && !settings.daily) return std::nullopt;
    // A last backup "in the future" would hold every date back until then.
    Clock::time_point last = std::min(lastBackupTime, now);
    std::optional<ScheduledBackup> next;
    // On a tie the automatic entry stays, since the daily slot replaces it only when strictly
    // earlier.
    if (settings.automatic) next = ScheduledBackup{last + kAutomaticInterval, true};
    if (settings.daily) {
        Clock::time_point scheduled = scheduledDate(settings, last);
        if (!next || scheduled < next->date) next = ScheduledBackup{scheduled, false};
    }
    // next is set here because at least one of the two modes is on. An overdue date becomes now
    // plus a delay, the running delay when a backup is already in progress.
    if (next->date < now) next->date = now + (backupRunning ? kRunningDelay : kRetryDelay);
    return next;
}

std::optional<ScheduledBackup> BackupSchedule::scheduleNextBackup(Configuration& configuration,
                                                                  Clock::time_point lastBackupTime,
                                                                  Clock::time_point now,
                                                                  bool backupRunning) {
    std::optional<ScheduledBackup> next =
        nextBackup(readSettings(configuration), lastBackupTime, now, backupRunning);
    if (next) QVRLog("Scheduling backup for %s", formatDate(next->date).c_str());
    return next;
}

bool BackupSchedule::mayStartScheduledBackup(Configuration& configuration, bool checkIdleAndLoad,
                                             const std::function<float()>& cpuLoad,
                                             const std::function<int64_t()>& secondsIdle) {
    QVRLogDebug("startScheduledBackup: CheckIdleAndLoad key exists? %s",
                checkIdleAndLoad ? "CheckIdleAndLoad" : "(null)");
    if (!checkIdleAndLoad) return true;
    BackupScheduleSettings defaults;
    // The settings are re-read on every call, so a changed limit applies without rescheduling.
    int32_t maxLoad = configuration.intSettingForKey(QVRSchedulingAutomaticSystemIdleTimeKey,
                                                     defaults.automaticMaxLoadPercent);
    if (!loadIsLow(maxLoad, cpuLoad())) return false;
    int64_t requiredSeconds =
        int64_t{configuration.intSettingForKey(QVRSchedulingAutomaticIdleTimeKey,
                                               defaults.automaticIdleMinutes)} *
        60;
    return userIsIdle(requiredSeconds, secondsIdle());
}

bool BackupSchedule::loadIsLow(int32_t maxLoadPercent, float load) {
    QVRLogDebug("startScheduledBackup: required cpu load %d, actual cpu load %f", maxLoadPercent,
                load);
    if (!std::isfinite(load)) {
        logOnce(loadUnknownLogged_,
                "The processor load cannot be measured; automatic backups wait until it can");
    }
    // A NaN or infinite load counts as busy; a load exactly at the limit still passes.
    if (!std::isfinite(load) || load > maxLoadPercent) {
        QVRLogDebug("startScheduledBackup: cpu not idle");
        return false;
    }
    QVRLogDebug("startScheduledBackup: cpu idle");
    return true;
}

bool BackupSchedule::userIsIdle(int64_t requiredSeconds, int64_t idleSeconds) {
    QVRLogDebug("startScheduledBackup: required idle seconds %" PRId64
                ", actual idle seconds %" PRId64,
                requiredSeconds, idleSeconds);
    if (idleSeconds < 0) {
        logOnce(idleUnknownLogged_,
                "The user's idle time cannot be measured; automatic backups wait until it can");
    }
    // A negative idle time means unknown and blocks the start; idle time must exceed the
    // requirement, not just equal it.
    if (idleSeconds >= 0 && idleSeconds > requiredSeconds) {
        QVRLogDebug("startScheduledBackup: user idle");
        return true;
    }
    QVRLogDebug("startScheduledBackup: user not idle");
    return false;
}

std::string BackupSchedule::formatDate(Clock::time_point date) {
    // The date is floored to whole seconds before formatting.
    return logDateForTime(toSeconds(date));
}

}  // namespace tavi
