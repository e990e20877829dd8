// Tavi Restore: browse the backed-up files by backup time and restore them. One copy runs per
// session (the application's name on the session bus); Quit over the bus closes the window.
#include <QApplication>
#include <QMetaObject>

#include "widgets/QVRUserNotifications.h"
#include "foundation/AppPaths.h"
#include "foundation/QVRLog.h"
#include "foundation/QVRLogOpener.h"
#include "foundation/ThreadUtilities.h"
#include "platform/desktop/DesktopApplicationBus.h"
#include "platform/desktop/DesktopApplicationInstance.h"
#include "restore/QtFolderChooser.h"
#include "restore/RestoreFilesController.h"
#include "restore/RestoreWindow.h"
#include "widgets/QtAlerts.h"
#include "widgets/QtDelayedCalls.h"
#include "widgets/QtRunLoopAdapter.h"
#include "widgets/ScreenshotProbe.h"
#include "widgets/ValueTransformer.h"

using namespace tavi;

int main(int argc, char** argv) {
    setThreadName("main");
    QVRLogOpener log(logFilePath());
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tavi Restore");
    QApplication::setQuitOnLastWindowClosed(false);
    ValueTransformer::registerKitTransformers();
    QtRunLoopAdapter::install();
    ScreenshotProbe::installIfRequested();

    RestoreWindow* window = nullptr;
    // The handlers come from the bus's thread: the window is touched on the main thread only.
    auto onMainThread = [&app, &window](void (*action)(RestoreWindow&)) {
        QMetaObject::invokeMethod(
            &app,
            [&window, action] {
                if (window) action(*window);
            },
            Qt::QueuedConnection);
    };
    DesktopApplicationInstance::Handlers handlers{
        // Closing the window quits, as by its close box.
        [onMainThread] { onMainThread([](RestoreWindow& w) { w.close(); }); },
        [onMainThread] {
            onMainThread([](RestoreWindow& w) {
                w.show();
                w.raise();
                w.activateWindow();
            });
        },
    };
    DesktopApplicationInstance::Claim claim{};
    std::unique_ptr<DesktopApplicationInstance> instance = DesktopApplicationInstance::claim(
        DesktopApplicationBus::kRestoreApplicationName, std::move(handlers), claim);
    if (claim == DesktopApplicationInstance::Claim::AlreadyRunning) {
        QVRLogInfo("Tavi Restore is running already: its window is brought to the front");
        return DesktopApplicationBus::activate(DesktopApplicationBus::kRestoreApplicationName) == 0
                   ? 0
                   : 1;
    }

    QtAlerts alerts;
    QtDelayedCalls delayedCalls;
    QtFolderChooser folderChooser;
    RestoreContext context = RestoreContext::forCurrentUser();
    context.alerts = &alerts;
    context.delayedCalls = &delayedCalls;
    context.folderChooser = &folderChooser;
    context.notifications = &QVRUserNotifications::notificationsInstance();
    RestoreFilesController controller(std::move(context));
    window = &controller.window();
    folderChooser.setParent(window);
    controller.setClosedHandler([] { QApplication::quit(); });
    controller.awakeFromNib();
    const int status = app.exec();
    window = nullptr;
    return status;
}
