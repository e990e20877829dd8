/*
 * Each call opens its own BackupServiceClient with the 5-second timeout and first asks whether the
 * service runs. A service that does not run is skipped with a debug line. A QVRException is logged
 * with its reason and name and not passed on; other exceptions still reach the caller.
 * backupRunning tells "no answer" (nothing) apart from "no backup running" (false).
 */
#include "widgets/BackupServiceBusControl.h"

#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "backup/client/BackupServiceClient.h"

namespace tavi {

void BackupServiceBusControl::configDidChange() {
    call("configDidChange", &BackupServiceClient::configDidChange);
}

void BackupServiceBusControl::rescheduleNextBackup() {
    call("rescheduleNextBackup", &BackupServiceClient::rescheduleNextBackup);
}

std::optional<bool> BackupServiceBusControl::backupRunning() {
    try {
        BackupServiceClient client(kTimeout);
        if (!client.serviceRunning()) {
            QVRLogDebug("Backup service not running");
            return std::nullopt;
        }
        return client.backupRunning();
    } catch (const QVRException& e) {
        QVRLogError("Could not ask the backup service whether a backup runs: %s (%s)",
                    e.reason().c_str(), e.name().c_str());
        return std::nullopt;
    }
}

// Shared by the void notifications: `method` is a pointer to a member function taking no
// arguments, invoked on the fresh client, and `what` names it in both log lines.
void BackupServiceBusControl::call(const char* what, void (BackupServiceClient::*method)()) {
    try {
        BackupServiceClient client(kTimeout);
        if (!client.serviceRunning()) {
            QVRLogDebug("Backup service not running; %s skipped", what);
            return;
        }
        (client.*method)();
    } catch (const QVRException& e) {
        QVRLogError("Could not call %s on the backup service: %s (%s)", what, e.reason().c_str(),
                    e.name().c_str());
    }
}

}  // namespace tavi
