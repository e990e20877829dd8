/*
 * Builds the manual uninstall command and turns a pkexec-run uninstaller's exit status into log
 * lines and alerts. Every alert shares the "uninstall-command" identifier and ends with the
 * command for the user to run. Status 0 and kPromptDismissed end without an alert, and every other
 * status gives a logged warning and an alert.
 */
#include "widgets/UninstallCommand.h"

#include "foundation/QVRLog.h"
#include "widgets/Alerts.h"

namespace tavi {

namespace {

constexpr char kRunItYourself[] = "To remove Tavi, run this command as an administrator:\n\n";

}  // namespace

std::string UninstallCommand::text() {
    return std::string(kDpkgPath) + " --remove " + kPackageName;
}

void UninstallCommand::alertWithoutPkexec(Alerts& alerts, const std::string& pkexecPath) {
    alerts.runAlert("uninstall-command", "Tavi cannot uninstall itself here",
                    "This computer has no " + pkexecPath +
                        " to ask for an administrator's password. " + kRunItYourself + text(),
                    "OK");
}

bool UninstallCommand::finished(Alerts& alerts, const std::string& pkexecPath, int status) {
    if (status == 0) {
        QVRLog("Tavi was uninstalled");
        return true;
    }
    // A dismissed prompt is logged but raises no alert, since the user chose to cancel.
    if (status == kPromptDismissed) {
        QVRLog("Uninstall was not authorized");
        return false;
    }
    if (status == kPkexecFailed) {
        QVRLogWarning("The uninstaller did not run: pkexec could not ask for an administrator's "
                      "password, or refused (%d)",
                      status);
    } else if (status < 0) {
        QVRLogWarning("Failed to launch uninstaller, or it crashed");
    } else {
        QVRLogWarning("The uninstaller ended with status %d", status);
    }
    // A negative status also falls under the "ended with status" text, with its number, for
    // example "status -1".
    const std::string why =
        status == kPkexecFailed
            ? pkexecPath + " could not ask for an administrator's password, or refused. "
            : "The uninstaller ended with status " + std::to_string(status) + ". ";
    alerts.runAlert("uninstall-command", "Tavi was not uninstalled", why + kRunItYourself + text(),
                    "OK");
    return false;
}

}  // namespace tavi
