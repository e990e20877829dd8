/*
 * Maps the system's notification names to human titles through one fixed table, and posts the
 * notifications through a desktop notification client. The same table drives both registration and
 * lookup. Registration happens once, in the constructor, and passes every title as both the full
 * list and the enabled list. Lookup happens each time a name is posted, and the title found is
 * passed to notify twice.
 */
#include "widgets/QVRUserNotifications.h"

#include <utility>

#include "foundation/QVRLog.h"
#include "platform/desktop/FreedesktopNotifications.h"

namespace tavi {

namespace {

struct TitleRow {
    const char* name;
    const char* title;
};

// The backup and update names equal the model's constants (model/BackupNotifications.h).
constexpr TitleRow kTitles[] = {
    {"QVRBackupStartedNotification", "Backup Started"},
    {"QVRBackupFinishedNotification", "Backup Finished"},
    {"QVRUpdateAvailableNotification", "Update Available"},
    {QVRUserNotifications::QVRRestoreStartedNotification, "Restore Started"},
    {QVRUserNotifications::QVRRestoreFinishedNotification, "Restore Finished"},
};

}  // namespace

// The instance is allocated on the first call only and is never deleted, so the reference stays
// valid until the process exits.
QVRUserNotifications& QVRUserNotifications::notificationsInstance() {
    static auto* instance =
        new QVRUserNotifications(std::make_unique<FreedesktopNotifications>());
    return *instance;
}

QVRUserNotifications::QVRUserNotifications(std::unique_ptr<DesktopNotificationClient> client)
    : client_(std::move(client)) {
    client_->registerApplication(kApplicationName, registeredTitles(), registeredTitles());
}

// Runs a linear search over the table rows. The comparison is exact and case-sensitive, so a name
// that differs only in letter case finds nothing.
std::optional<std::string> QVRUserNotifications::titleForNotificationName(
    const std::string& name) {
    for (const TitleRow& row : kTitles) {
        if (name == row.name) return row.title;
    }
    return std::nullopt;
}

std::vector<std::string> QVRUserNotifications::registeredTitles() {
    std::vector<std::string> titles;
    for (const TitleRow& row : kTitles) titles.emplace_back(row.title);
    return titles;
}

// An unknown name returns here, before the client is touched.
void QVRUserNotifications::postNotification(const std::string& name,
                                            const std::string& bodyText) {
    std::optional<std::string> title = titleForNotificationName(name);
    if (!title) {
        QVRLogInfo("Unknown notification name posted: %s", name.c_str());
        return;
    }
    client_->notify(*title, bodyText, *title);
}

}  // namespace tavi
