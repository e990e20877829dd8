#pragma once

#include <optional>
#include <string>

#include "foundation/QVRError.h"
#include "runtime/Value.h"

namespace tavi {

// What the service tells its registered client programs: one of the five client
// notifications of model/BackupNotifications.h, with the run's error (none after a
// successful run) for QVRBackupFinishedNotification, and "Version", "URL" and "Required" in
// userInfo for QVRUpdateAvailableNotification.
struct ClientNotification {
    std::string name;
    std::optional<QVRError> error;
    Dict userInfo;
};

}  // namespace tavi
