#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavi {

class Configuration;

// The scheduling settings as the Scheduling pane stores them; the member
// initialisers are the defaults for keys without a row.
struct BackupScheduleSettings {
    bool automatic = false;                // QVRSchedulingAutomaticKey
    int32_t automaticIdleMinutes = 15;     // QVRSchedulingAutomaticIdleTimeKey
    int32_t automaticMaxLoadPercent = 30;  // QVRSchedulingAutomaticSystemIdleTimeKey
    bool daily = true;                     // QVRSchedulingDailyKey
    // Local hour and minute of the stored time of day (QVRSchedulingDailyTimeKey).
    int dailyHour = 0;
    int dailyMinute = 0;
    bool weekly = false;   // QVRSchedulingDailyWeeklyKey: false every n days, true every n weeks
    int32_t weekday = 0;   // QVRSchedulingDailyWeekdayKey: 0 Sunday ... 6 Saturday
    int32_t interval = 1;  // QVRSchedulingDailyIntervalKey: n
};

// The date of the one pending scheduler timer.
struct ScheduledBackup {
    std::chrono::system_clock::time_point date;
    // The automatic date won (a tie included): the start first checks that
    // the machine is idle ("CheckIdleAndLoad").
    bool checkIdleAndLoad = false;

    bool operator==(const ScheduledBackup&) const = default;
};

// When the backup service starts its next backup on its own: automatic
// backups two hours after the last one while the machine is idle, and
// scheduled backups at a time of day every n days or on one weekday every n
// weeks; the earlier date wins. This class only computes and decides; the
// service keeps the timer (RunLoop::addDateTimer) and starts the run.
//
// Calendar arithmetic happens in the process's default time zone (TZ, else
// /etc/localtime, as tzset last read it): a day is one calendar day, and a
// time of day keeps its wall-clock reading across daylight-saving changes. A
// time of day that a spring change skips falls that much later on that day;
// one that an autumn change repeats is its first occurrence.
//
// Threading: one object, used on the service thread only; nothing is locked.
// The configuration functions raise what Configuration raises (SQLite failures).
class BackupSchedule {
  public:
    using Clock = std::chrono::system_clock;
    // Draws a number for the seeded time of day.
    using RandomSource = std::function<uint32_t()>;

    static constexpr std::chrono::seconds kAutomaticInterval{7200};
    static constexpr std::chrono::seconds kRetryDelay{300};
    static constexpr std::chrono::seconds kRunningDelay{7200};

    // Without a source the time of day is drawn from the system's random device.
    explicit BackupSchedule(RandomSource random = {});

    // Reads the eight settings. When scheduled backups are on and no time of
    // day is stored, stores a drawn one first: 1 January 2000 at an hour from
    // 0 to 11 and a minute of 0, 15, 30 or 45, local time.
    BackupScheduleSettings readSettings(Configuration& configuration);

    // The next backup, or nothing when both modes are off (no timer pending).
    // A last backup later than now (the clock was set back) counts as now. A
    // date already past becomes now + kRetryDelay, or now + kRunningDelay
    // while a run holds the backup lock. The weekday counts modulo 7 and an
    // interval below 1 as 1.
    static std::optional<ScheduledBackup> nextBackup(const BackupScheduleSettings& settings,
                                                     Clock::time_point lastBackupTime,
                                                     Clock::time_point now, bool backupRunning);

    // readSettings and nextBackup; logs "Scheduling backup for <date>" when
    // a backup is due.
    std::optional<ScheduledBackup> scheduleNextBackup(Configuration& configuration,
                                                      Clock::time_point lastBackupTime,
                                                      Clock::time_point now, bool backupRunning);

    // Whether a fired timer may start its backup. Without the idle check it
    // may. With it, the processor load (percent) must not exceed the load
    // setting and then the user's idle seconds must exceed the idle setting
    // in seconds; cpuLoad is called first (the service's measurement takes a
    // second) and secondsIdle only when the load passed. A load that is not a
    // finite number or an idle time below 0 means "not idle"; each is logged
    // once per object. Writes the start's debug lines.
    bool mayStartScheduledBackup(Configuration& configuration, bool checkIdleAndLoad,
                                 const std::function<float()>& cpuLoad,
                                 const std::function<int64_t()>& secondsIdle);

    // Local date and time with the zone's offset: "2024-03-31 03:30:00 +0200".
    static std::string formatDate(Clock::time_point date);

  private:
    bool loadIsLow(int32_t maxLoadPercent, float load);
    bool userIsIdle(int64_t requiredSeconds, int64_t idleSeconds);
    Clock::time_point seededTimeOfDay();

    RandomSource random_;
    bool loadUnknownLogged_ = false;
    bool idleUnknownLogged_ = false;
};

}  // namespace tavi
