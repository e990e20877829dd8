#include "widgets/UninstallCommand.h"

#include "widgets/Alerts.h"

namespace tavi {

std::string UninstallCommand::text() {
    return std::string(kDpkgPath) + " --remove " + kPackageName;
}

void UninstallCommand::alertWithoutPkexec(Alerts& alerts, const std::string& pkexecPath) {
    alerts.runAlert("uninstall-command", "Tavi cannot uninstall itself here",
                    "This computer has no " + pkexecPath +
                        " to ask for an administrator's password. To remove Tavi, run this "
                        "command as an administrator:\n\n" +
                        text(),
                    "OK");
}

}  // namespace tavi
