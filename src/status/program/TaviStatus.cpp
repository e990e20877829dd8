// tavi-status: the status item in the tray, the status window, the stale-backup warning and
// the update offer (StatusAppController). One copy runs per session: a second one ends at once.
// The General pane quits it over the session bus; Activate shows its window.
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QUrl>
#include <chrono>
#include <memory>

#include "common/QVRUserNotifications.h"
#include "foundation/AppPaths.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/QVRLogOpener.h"
#include "model/Configuration.h"
#include "model/HistoryEntry.h"
#include "model/HistoryStore.h"
#include "platform/bus/LogRotationListener.h"
#include "platform/desktop/DesktopApplicationBus.h"
#include "platform/desktop/DesktopApplicationInstance.h"
#include "status/BusBackupServiceProxy.h"
#include "status/RelaunchHelper.h"
#include "status/StartBackupRequestListener.h"
#include "status/StatusAppController.h"
#include "widgets/QtDelayedCalls.h"
#include "widgets/QtRunLoopAdapter.h"
#include "widgets/ScreenshotProbe.h"
#include "widgets/ValueTransformer.h"

using namespace tavi;

namespace {

double secondsSince1970() {
    using Seconds = std::chrono::duration<double>;
    return Seconds(std::chrono::system_clock::now().time_since_epoch()).count();
}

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

// The helper waits for this process to end, then starts the same program again.
void relaunchAndQuit() {
    std::string self = QCoreApplication::applicationFilePath().toStdString();
    RelaunchHelper::relaunchAfterExit(getpid(), self, {self});
    QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection);
}

StatusAppContext standardContext(QtDelayedCalls& delayedCalls, QSettings& settings) {
    StatusAppContext context;
    context.connect = &BusBackupServiceProxy::connect;
    context.delayedCalls = &delayedCalls;
    context.settings = &settings;
    context.now = &secondsSince1970;
    context.makeConfiguration = [] { return Configuration::configuration(); };
    context.openHistory = [] { return HistoryStore::open(); };
    context.postUserNotification = [](const std::string& name, const std::string& text) {
        QVRUserNotifications::notificationsInstance().postNotification(name, text);
    };
    context.openURL = [](const std::string& url) {
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    };
    context.launchProgram = [](const std::string& path) {
        return QProcess::startDetached(QString::fromStdString(path), {});
    };
    context.relaunchAndQuit = &relaunchAndQuit;
    context.systemTrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    context.programFolder = QCoreApplication::applicationDirPath().toStdString();
    return context;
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
    StatusAppController controller(standardContext(delayedCalls, settings));
    StartBackupRequestListener startRequests([&controller] { controller.startBackupWithWindow(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit,
                     [&controller] { controller.applicationWillTerminate(); });
    shown = &controller;
    controller.start();
    int status = app.exec();
    shown = nullptr;
    return status;
}
