#pragma once

#include <map>
#include <string>

#include <sdbus-c++/Types.h>

#include "backup/ClientNotification.h"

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

}  // namespace tavi
