#pragma once

#include <string>
#include <vector>

namespace tavi {

// What a program needs of the desktop's notification service: register once, then show a title
// with an optional text. Implementations drop what they cannot deliver; callers are not told.
class DesktopNotificationClient {
  public:
    virtual ~DesktopNotificationClient() = default;

    // The application's name and its notifications (known by their titles); `enabled` lists the
    // ones shown unless the user turns them off.
    virtual void registerApplication(const std::string& applicationName,
                                     const std::vector<std::string>& allNotifications,
                                     const std::vector<std::string>& enabledNotifications) = 0;
    // `notificationName` is one of the registered titles.
    virtual void notify(const std::string& title, const std::string& description,
                        const std::string& notificationName) = 0;
};

}  // namespace tavi
