/*
 * Sends desktop notifications through org.freedesktop.Notifications. registerApplication only
 * records the application name and the enabled list. notify filters on that list, connects on
 * demand, and sends one Notify call. connect opens the session connection once and asks for the
 * server's capabilities, which decide whether bodies are escaped. A failed Notify drops the
 * connection, so the next notification reconnects and asks again.
 */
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
constexpr char kBodyMarkup[] = "body-markup";

// Text as a body that takes markup shows it: its own "<", ">" and "&" as entities.
std::string markupEscaped(const std::string& text) {
    std::string escaped;
    // Worked: "a<b & c" becomes "a&lt;b &amp; c"; every other byte, UTF-8 included, passes
    // unchanged.
    for (char c : text) {
        switch (c) {
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '&':
                escaped += "&amp;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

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
    // An existing proxy means the connection is up; this check limits the capabilities query to
    // once per connection.
    if (proxy_) return true;
    try {
        connection_ = sdbus::createSessionBusConnection();
        proxy_ = sdbus::createProxy(*connection_, kService, kPath);
    } catch (const sdbus::Error& e) {
        QVRLogDebug("No session bus for desktop notifications: %s", e.getMessage().c_str());
        // createProxy can fail after the connection was made, so the connection is dropped too and
        // the next call starts afresh.
        connection_.reset();
        return false;
    }
    bodyTakesMarkup_ = serverTakesBodyMarkup();
    return true;
}

// A server that does not say counts as taking markup: an entity shown as it is does less harm
// than a name drawn as markup.
bool FreedesktopNotifications::serverTakesBodyMarkup() {
    try {
        std::vector<std::string> capabilities;
        proxy_->callMethod("GetCapabilities")
            .onInterface(kService)
            .withTimeout(kReplyTimeout)
            .storeResultsTo(capabilities);
        // The capability list is searched for the exact string body-markup.
        return std::find(capabilities.begin(), capabilities.end(), kBodyMarkup) !=
               capabilities.end();
    } catch (const sdbus::Error& e) {
        QVRLogDebug("No capabilities from the notification server: %s", e.getMessage().c_str());
        return true;
    }
}

void FreedesktopNotifications::notify(const std::string& title, const std::string& description,
                                      const std::string& notificationName) {
    // Any name not in the enabled list, including a name that was never registered, is dropped
    // before any bus work.
    if (std::find(enabled_.begin(), enabled_.end(), notificationName) == enabled_.end()) {
        QVRLogDebug("Notification \"%s\" is not enabled; not shown", notificationName.c_str());
        return;
    }
    if (!connect()) return;
    try {
        uint32_t id = 0;
        // The Notify arguments in order: the application name; replaces_id 0, which makes a new
        // notification; an empty icon; the summary; the body; no actions; no hints; and
        // expire_timeout -1, which leaves the expiry to the server. The returned id is not kept.
        proxy_->callMethod("Notify")
            .onInterface(kService)
            .withTimeout(kReplyTimeout)
            .withArguments(applicationName_, uint32_t{0}, std::string(), title,
                           bodyTakesMarkup_ ? markupEscaped(description) : description,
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
