#include "restore/BackupTimeMenu.h"

#include <time.h>

#include <optional>

#include "foundation/DateAdditions.h"

namespace tavi {

namespace {

std::string localTime(int64_t seconds, const char* format) {
    const time_t time = static_cast<time_t>(seconds);
    struct tm parts {};
    localtime_r(&time, &parts);
    char text[128];
    const size_t length = strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

}  // namespace

std::vector<BackupTimeMenu::Item> BackupTimeMenu::items(const std::vector<int64_t>& epochs) {
    std::vector<Item> items{{"All Files", kAllFilesTag, false, 0}};
    std::optional<int64_t> previous;
    for (int64_t epoch : epochs) {
        if (!previous || !isSameDay(static_cast<double>(epoch), static_cast<double>(*previous))) {
            items.push_back({localTime(epoch, "%x"), 0, true, 0});
        }
        items.push_back({localTime(epoch, "%I:%M %p"), epoch, false, 1});
        previous = epoch;
    }
    return items;
}

}  // namespace tavi
