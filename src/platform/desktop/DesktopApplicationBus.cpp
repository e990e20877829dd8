#include "platform/desktop/DesktopApplicationBus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>

#include "foundation/QVRLog.h"

namespace tavi {

int DesktopApplicationBus::quit(const std::string& busName) {
    try {
        auto connection = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, busName, kObjectPath);
        proxy->callMethod("Quit").onInterface(kInterface).withTimeout(std::chrono::seconds(5)).storeResultsTo();
        return 0;
    } catch (const sdbus::Error& e) {
        QVRLogDebug("Quit of %s: %s", busName.c_str(), e.getMessage().c_str());
        return e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                       e.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner"
                   ? 1
                   : 2;
    }
}

}  // namespace tavi
