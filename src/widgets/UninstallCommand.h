#pragma once

#include <string>

namespace tavi {

class Alerts;

// How Tavi is removed from the desktop: dpkg removes the package as root after pkexec has asked
// for an administrator's password. Where there is no pkexec, or pkexec cannot ask or refuses,
// the applications say so and name the command instead of doing nothing.
class UninstallCommand {
  public:
    static constexpr char kPkexecPath[] = "/usr/bin/pkexec";
    static constexpr char kDpkgPath[] = "/usr/bin/dpkg";
    static constexpr char kPackageName[] = "tavi";
    // pkexec's status when its password prompt was dismissed: the user's choice, not a failure.
    static constexpr int kPromptDismissed = 126;
    // pkexec's status when it could not ask (no authentication agent), was refused or failed.
    static constexpr int kPkexecFailed = 127;

    // "/usr/bin/dpkg --remove tavi".
    static std::string text();
    // The alert for a computer without `pkexecPath`: why nothing happens, and the command.
    static void alertWithoutPkexec(Alerts& alerts, const std::string& pkexecPath);
    // The end of the uninstaller run through `pkexecPath`, logged: true when Tavi was removed;
    // otherwise false, and an alert that names the command unless the prompt was dismissed.
    static bool finished(Alerts& alerts, const std::string& pkexecPath, int status);
};

}  // namespace tavi
