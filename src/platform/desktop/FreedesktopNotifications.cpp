#include "platform/desktop/FreedesktopNotifications.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "foundation/QVRLog.h"

namespace tavi {

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr auto kReplyTimeout = std::chrono::seconds(2);

}  // namespace

FreedesktopNotifications::FreedesktopNotifications() = default;
FreedesktopNotifications::~FreedesktopNotifications() = default;

void FreedesktopNotifications::registerApplication(
    const std::string& applicationName, const std::vector<std::string>& /*allNotifications*/,
    const std::vector<std::string>& enabledNotifications) {
    applicationName_ = applicationName;
    enabled_ = enabledNotifications;
}

bool FreedesktopNotifications::connect() {
    if (proxy_) return true;
    try {
        connection_ = sdbus::createSessionBusConnection();
        proxy_ = sdbus::createProxy(*connection_, kService, kPath);
        return true;
    } catch (const sdbus::Error& e) {
        QVRLogDebug("No session bus for desktop notifications: %s", e.getMessage().c_str());
        connection_.reset();
        return false;
    }
}

void FreedesktopNotifications::notify(const std::string& title, const std::string& description,
                                      const std::string& notificationName) {
    if (std::find(enabled_.begin(), enabled_.end(), notificationName) == enabled_.end()) {
        QVRLogDebug("Notification \"%s\" is not enabled; not shown", notificationName.c_str());
        return;
    }
    if (!connect()) return;
    try {
        uint32_t id = 0;
        proxy_->callMethod("Notify")
            .onInterface(kService)
            .withTimeout(kReplyTimeout)
            .withArguments(applicationName_, uint32_t{0}, std::string(), title, description,
                           std::vector<std::string>(), std::map<std::string, sdbus::Variant>(),
                           int32_t{-1})
            .storeResultsTo(id);
    } catch (const sdbus::Error& e) {
        QVRLogDebug("Desktop notification \"%s\" dropped: %s", title.c_str(),
                    e.getMessage().c_str());
        // The bus may have gone with the session; reach it again next time.
        proxy_.reset();
        connection_.reset();
    }
}

}  // namespace tavi
