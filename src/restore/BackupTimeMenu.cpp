/*
 * Turns backup epochs, in the order given, into menu items: an "All Files" item, then a bold
 * header each time an epoch's local day differs from the previous epoch's, then an indented time
 * item tagged with that epoch.
 */
#include "restore/BackupTimeMenu.h"

#include <optional>

#include "foundation/DateAdditions.h"
#include "widgets/LocalDates.h"

namespace tavi {

std::vector<BackupTimeMenu::Item> BackupTimeMenu::items(const std::vector<int64_t>& epochs) {
    std::vector<Item> items{{"All Files", kAllFilesTag, false, 0}};
    std::optional<int64_t> previous;
    for (int64_t epoch : epochs) {
        if (!previous || !isSameDay(static_cast<double>(epoch), static_cast<double>(*previous))) {
            items.push_back({LocalDates::date(epoch), 0, true, 0});
        }
        items.push_back({LocalDates::time(epoch), epoch, false, 1});
        previous = epoch;
    }
    return items;
}

}  // namespace tavi
