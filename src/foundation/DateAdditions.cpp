/*
 * Formats and compares times given as seconds since 1970: interval wording, same-day checks in the
 * local zone and log timestamps. All of these go through time_t, localtime_r and strftime.
 * humanTimeSince reads the system clock and passes the elapsed interval on to
 * humanIntervalForInterval.
 */
#include "foundation/DateAdditions.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>

namespace tavi {

namespace {

std::string countWithUnit(double count, const char* singular, const char* plural) {
    // Truncates rather than rounds, and clamps at INT_MAX so the cast stays in range: 1.9 days
    // gives "1 day", and 90 seconds gives "1 minute".
    int whole = count >= INT_MAX ? INT_MAX : static_cast<int>(count);
    return std::to_string(whole) + " " + (whole == 1 ? singular : plural);
}

bool localDay(double time, std::tm& day) {
    // Uses floor rather than truncation, so -0.5 maps to second -1 and thus to the day before
    // 1970.
    time_t seconds = static_cast<time_t>(std::floor(time));
    return localtime_r(&seconds, &day) != nullptr;
}

}  // namespace

std::string humanIntervalForInterval(double seconds) {
    if (seconds >= 86400) return countWithUnit(seconds / 86400, "day", "days");
    if (seconds >= 3600) return countWithUnit(seconds / 3600, "hour", "hours");
    if (seconds >= 60) return countWithUnit(seconds / 60, "minute", "minutes");
    return "1 minute";
}

std::string humanTimeSince(double time) {
    using namespace std::chrono;
    double now = duration<double>(system_clock::now().time_since_epoch()).count();
    return humanIntervalForInterval(now - time);
}

bool isSameDay(double time, double otherTime) {
    std::tm day{}, otherDay{};
    if (!localDay(time, day) || !localDay(otherTime, otherDay)) return false;
    return day.tm_year == otherDay.tm_year && day.tm_yday == otherDay.tm_yday;
}

std::string logDateForTime(int64_t time) {
    time_t seconds = static_cast<time_t>(time);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return "?";
    char text[64];
    size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return std::string(text, length);
}

}  // namespace tavi
