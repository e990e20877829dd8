#pragma once

#include <map>
#include <string>
#include <vector>

#include <sdbus-c++/Types.h>

#include "model/BackupStatus.h"
#include "model/ClientNotification.h"

namespace tavi {

// How the service's values travel on the bus.
//
// A client notification is its name and a dictionary: the entries of its userInfo ("Version",
// "URL", "Required" of an update announcement), and for a failed run "ErrorCode" (int64) with
// "ErrorUserInfo" (a dictionary of the error's user information). Only booleans, integers,
// doubles and strings travel; other values are left out.
using BusDictionary = std::map<std::string, sdbus::Variant>;

BusDictionary notificationDictionary(const ClientNotification& notification);
ClientNotification clientNotification(const std::string& name, const BusDictionary& dictionary);

// A progress snapshot is every field of BackupStatus in its order; a file travels as its path's
// bytes (a bus string takes only UTF-8, and a name shown from a string with its stray bytes
// replaced would look like another), a file that is not there as no bytes (no path is empty),
// the rates as doubles. BackupStatus answers it with a flag: false (and a snapshot to ignore)
// between runs.
using BusPath = std::vector<uint8_t>;
using BusBackupStatus = sdbus::Struct<int32_t, int32_t, BusPath, int64_t, int64_t, int64_t,
                                      int64_t, double, BusPath, int64_t, int64_t, int64_t,
                                      int64_t, double, double>;

BusBackupStatus busBackupStatus(const BackupStatus& status);
BackupStatus backupStatus(const BusBackupStatus& status);

}  // namespace tavi
