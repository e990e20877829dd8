#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/DesktopNotificationClient.h"

namespace tavi {

// Transient desktop notifications of the desktop applications, posted by the system's
// notification names (model/BackupNotifications.h and the two restore names below) and shown
// under a human title. The application registers as "Tavi" with every title enabled.
//
// Main thread only; the shared instance is made on first use without a lock and lives until the
// process ends. Unknown names are logged at info level and shown nowhere; a desktop without a
// notification service drops the notification (the client logs it at debug level).
class QVRUserNotifications {
  public:
    static constexpr char kApplicationName[] = "Tavi";
    // Names that only the restore application posts.
    static constexpr char QVRRestoreStartedNotification[] = "QVRRestoreStartedNotification";
    static constexpr char QVRRestoreFinishedNotification[] = "QVRRestoreFinishedNotification";

    // The shared instance, over the session bus's notification service.
    static QVRUserNotifications& notificationsInstance();

    // Registers with the client at once.
    explicit QVRUserNotifications(std::unique_ptr<DesktopNotificationClient> client);

    // Nothing for a name outside the table.
    static std::optional<std::string> titleForNotificationName(const std::string& name);
    // The titles in table order: what is registered, as all and as enabled notifications.
    static std::vector<std::string> registeredTitles();

    void postNotification(const std::string& name, const std::string& bodyText = {});

  private:
    std::unique_ptr<DesktopNotificationClient> client_;
};

}  // namespace tavi
