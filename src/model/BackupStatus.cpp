/*
 * Maps a backup phase code to its progress text.
 */
#include "model/BackupStatus.h"

#include <array>

namespace tavi {

std::string BackupStatus::statusString() const {
    static constexpr std::array<const char*, 9> kTexts = {
        "Backup started...",
        "Loading configuration...",
        "Scanning for files...",
        "Communicating with servers...",
        "Communicating with servers...",
        "Reticulating Splines...",
        "Backing up files...",
        "Waiting for verification...",
        "Backup finishing...",
    };
    // Bounds the table index: codes below 0 or from 9 up give an empty string. Codes 3 and 4 share
    // a text.
    if (status < 0 || status >= static_cast<int32_t>(kTexts.size())) return "";
    return kTexts[status];
}

}  // namespace tavi
