#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavi {

// The items of the restore window's backup-time menu: "All Files" (tag -1), then for each
// backup time, newest first, a disabled bold header with the day whenever the day changes, and
// an indented item with the time of day whose tag is the backup time. Days and times are
// written as every window writes them (LocalDates), in the local time zone; backup times are
// 64-bit.
class BackupTimeMenu {
  public:
    static constexpr int64_t kAllFilesTag = -1;

    struct Item {
        std::string title;
        int64_t tag = 0;      // the epoch it selects; 0 for a header
        bool header = false;  // disabled, bold
        int indentation = 0;

        bool operator==(const Item&) const = default;
    };

    // epochs: backup times, newest first, as the manifest answers them.
    static std::vector<Item> items(const std::vector<int64_t>& epochs);
};

}  // namespace tavi
