#pragma once

#include <string>

namespace tavi {

// Every absolute path of the system lives under one root prefix, taken from
// the environment variable TAVI_ROOT ("" when unset), so tests and
// unprivileged runs can move the whole system into a folder of their own.
std::string taviRoot();
// rootedPath("/var/lib/tavi") == TAVI_ROOT + "/var/lib/tavi".
std::string rootedPath(const std::string& absolutePath);

// The shared application-support folder (databases, state.dump, "rdsigs",
// "debug"), created on first use; "" when it cannot be had.
std::string applicationSupportDirectory();
// Where that folder is, without making it.
std::string applicationSupportPath();
// Whether the shared folder, or the file `fileName` in it when it exists, refuses this user
// reading and writing (a user outside the shared group): a reset or a retry would not help.
bool applicationSupportRefusesThisUser(const std::string& fileName);
// The block-signature folder "rdsigs" inside it; "" when it cannot be had.
std::string rdiffSignaturesDirectory();
// "user.dat" inside the application-support folder (no file is made).
std::string userInfoFile();
// The shared log file.
std::string logFilePath();

}  // namespace tavi
