#pragma once

#include <cstdint>
#include <string>

namespace tavi {

// Times here are seconds since 1970.

// "3 days", "1 hour", "5 minutes": the largest whole unit; below a minute (negative
// intervals included) "1 minute".
std::string humanIntervalForInterval(double seconds);
// humanIntervalForInterval of the time elapsed since `time`.
std::string humanTimeSince(double time);
// Whether both times fall on the same calendar day in the local time zone.
bool isSameDay(double time, double otherTime);
// A date as the log writes it: local date and time with the zone's offset,
// "2024-03-31 03:30:00 +0200"; "?" for a time the calendar cannot hold.
std::string logDateForTime(int64_t time);

}  // namespace tavi
