#pragma once

#include <string>

namespace tavi {

class Alerts;

// How Tavi is removed from the desktop: dpkg removes the package as root after pkexec has asked
// for an administrator's password. Where there is no pkexec, the applications say so and name
// the command instead of doing nothing.
class UninstallCommand {
  public:
    static constexpr char kPkexecPath[] = "/usr/bin/pkexec";
    static constexpr char kDpkgPath[] = "/usr/bin/dpkg";
    static constexpr char kPackageName[] = "tavi";

    // "/usr/bin/dpkg --remove tavi".
    static std::string text();
    // The alert for a computer without `pkexecPath`: why nothing happens, and the command.
    static void alertWithoutPkexec(Alerts& alerts, const std::string& pkexecPath);
};

}  // namespace tavi
