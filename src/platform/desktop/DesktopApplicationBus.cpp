/*
 * Calls Quit or Activate on another desktop application over a fresh session-bus connection. The
 * outcome is mapped to 0, 1 or 2.
 */
#include "platform/desktop/DesktopApplicationBus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>

#include "foundation/QVRLog.h"

namespace tavi {

int DesktopApplicationBus::quit(const std::string& busName) {
    return call(busName, "Quit");
}

int DesktopApplicationBus::activate(const std::string& busName) {
    return call(busName, "Activate");
}

int DesktopApplicationBus::call(const std::string& busName, const char* method) {
    try {
        auto connection = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, busName, kObjectPath);
        proxy->callMethod(method).onInterface(kInterface).withTimeout(std::chrono::seconds(5)).storeResultsTo();
        return 0;
    } catch (const sdbus::Error& e) {
        QVRLogDebug("%s of %s: %s", method, busName.c_str(), e.getMessage().c_str());
        // Both error names mean nothing owns busName, giving 1. Every other sdbus error gives 2,
        // including a missing session bus and the five-second time-out.
        return e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                       e.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner"
                   ? 1
                   : 2;
    }
}

}  // namespace tavi
