/*
 * Fills a RestoreContext for the running user: lambdas that open the default manifest, check the
 * application-support permission and measure free space at the nearest existing parent; the user's
 * restore-queue opener; and home and desktop paths from QStandardPaths. Alerts, delayed calls, the
 * chooser and notifications are left null.
 */
#include "restore/RestoreContext.h"

#include <QStandardPaths>

#include "foundation/AppPaths.h"
#include "foundation/FileManagerAdditions.h"
#include "model/RestoreQueue.h"
#include "model/SQLiteManifest.h"

namespace tavi {

RestoreContext RestoreContext::forCurrentUser() {
    RestoreContext context;
    context.openManifest = [] { return SQLiteManifest::defaultManifest(); };
    context.manifestAccessDenied = [] {
        return applicationSupportRefusesThisUser(SQLiteManifest::kFileName);
    };
    context.freeSpace = [](const std::string& path) -> std::optional<uint64_t> {
        std::optional<FileSystemAttributes> volume =
            fileSystemAttributesAtExistingParentOfPath(path);
        // Nothing when no existing parent of the path can be found.
        if (!volume) return std::nullopt;
        return volume->freeSize;
    };
    context.openRestoreQueue = &RestoreQueue::openForCurrentUser;
    context.homeFolder =
        QStandardPaths::writableLocation(QStandardPaths::HomeLocation).toStdString();
    context.desktopFolder =
        QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
    return context;
}

}  // namespace tavi
