// tavi-status: the status item in the tray, the status window, the stale-backup warning and
// the update offer (StatusAppController). One copy runs per session: a second one ends at once.
// The General pane quits it over the session bus; Activate shows its window.
#include <QApplication>
#include <QSettings>
#include <memory>

#include "foundation/AppPaths.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/QVRLogOpener.h"
#include "model/HistoryEntry.h"
#include "platform/bus/LogRotationListener.h"
#include "platform/desktop/DesktopApplicationBus.h"
#include "platform/desktop/DesktopApplicationInstance.h"
#include "status/StartBackupRequestListener.h"
#include "status/StatusAppContext.h"
#include "status/StatusAppController.h"
#include "widgets/QtDelayedCalls.h"
#include "widgets/QtRunLoopAdapter.h"
#include "widgets/ScreenshotProbe.h"
#include "widgets/ValueTransformer.h"

using namespace tavi;

namespace {

void setErrorLink() {
    try {
        HistoryEntry::setErrorInformationFormat(DeploymentSettings::current()->errorLinkFormat());
    } catch (const QVRException& e) {
        QVRLogDebug("No error-information link: %s", e.reason().c_str());
    }
}

std::unique_ptr<LogRotationListener> listenForLogRotation() {
    try {
        return std::make_unique<LogRotationListener>();
    } catch (const QVRException& e) {
        QVRLogDebug("Not following log rotations: %s", e.reason().c_str());
        return nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tavi Status");
    QApplication::setQuitOnLastWindowClosed(false);
    QVRLogOpener log(logFilePath());

    StatusAppController* shown = nullptr;
    // The bus thread hands both requests to the main thread.
    DesktopApplicationInstance::Handlers handlers{
        [] { QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection); },
        [&shown] {
            QMetaObject::invokeMethod(
                qApp, [&shown] { if (shown) shown->showStatusWindow(); }, Qt::QueuedConnection);
        }};
    DesktopApplicationInstance::Claim claim{};
    auto instance = DesktopApplicationInstance::claim(
        DesktopApplicationBus::kStatusApplicationName, std::move(handlers), claim);
    if (claim == DesktopApplicationInstance::Claim::AlreadyRunning) return 0;

    ValueTransformer::registerKitTransformers();
    QtRunLoopAdapter::install();
    ScreenshotProbe::installIfRequested();
    setErrorLink();
    auto logRotation = listenForLogRotation();

    QtDelayedCalls delayedCalls;
    QSettings settings("Ostrevane", "Tavi Status");
    StatusAppController controller(StatusAppContext::standard(delayedCalls, settings));
    StartBackupRequestListener startRequests([&controller] { controller.startBackupWithWindow(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit,
                     [&controller] { controller.applicationWillTerminate(); });
    shown = &controller;
    controller.start();
    int status = app.exec();
    shown = nullptr;
    return status;
}
