#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/DesktopNotificationClient.h"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace tavi {

// Shows notifications through org.freedesktop.Notifications on the session bus. The service
// keeps no registration, so the application name goes with every notification; the list of
// notifications is kept only to refuse names that were never registered.
//
// Main thread only. The session bus is reached on the first notification and again after a
// failure. Without a session bus or a notification server the notification is dropped with a
// debug line; a server that does not answer within 2 s counts as absent. The body is text: where
// the server takes markup in bodies ("body-markup"), its "<", ">" and "&" go as entities.
class FreedesktopNotifications : public DesktopNotificationClient {
  public:
    FreedesktopNotifications();
    ~FreedesktopNotifications() override;

    void registerApplication(const std::string& applicationName,
                             const std::vector<std::string>& allNotifications,
                             const std::vector<std::string>& enabledNotifications) override;
    void notify(const std::string& title, const std::string& description,
                const std::string& notificationName) override;

  private:
    bool connect();
    bool serverTakesBodyMarkup();

    std::string applicationName_;
    std::vector<std::string> enabled_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    bool bodyTakesMarkup_ = true;
};

}  // namespace tavi
