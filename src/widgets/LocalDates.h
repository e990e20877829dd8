#pragma once

#include <QString>
#include <cstdint>
#include <string>

namespace tavi {

// Dates and times of day as the user's locale writes them, in its short forms and the local
// time zone. Every window that shows a date takes it from here, so all of them agree; what is
// stored or sent keeps its own locale-free form.
class LocalDates {
  public:
    // The day of a time given in seconds since 1970.
    static std::string date(int64_t seconds);
    // The time of day.
    static std::string time(int64_t seconds);
    // Both, as the locale joins them.
    static std::string dateAndTime(int64_t seconds);
    // The display format of a time-of-day picker, so that it writes times as time() does.
    static QString timeFormat();
};

}  // namespace tavi
