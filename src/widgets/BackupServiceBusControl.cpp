#include "widgets/BackupServiceBusControl.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>

#include "foundation/QVRLog.h"

namespace tavi {

void BackupServiceBusControl::configDidChange() {
    call("ConfigDidChange");
}

void BackupServiceBusControl::rescheduleNextBackup() {
    call("RescheduleNextBackup");
}

void BackupServiceBusControl::call(const std::string& method) {
    try {
        auto connection = sdbus::createSystemBusConnection();
        auto proxy = sdbus::createProxy(*connection, kServiceName, kObjectPath);
        proxy->callMethod(method)
            .onInterface(kInterface)
            .withTimeout(std::chrono::seconds(5))
            .storeResultsTo();
    } catch (const sdbus::Error& e) {
        if (e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
            e.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner") {
            QVRLogDebug("Backup service not running; %s skipped", method.c_str());
        } else {
            QVRLogError("Could not call %s on the backup service: %s", method.c_str(),
                        e.getMessage().c_str());
        }
    }
}

}  // namespace tavi
