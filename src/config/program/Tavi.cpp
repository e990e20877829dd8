// tavi: the configuration application. A second start brings the running copy's window to the
// front and ends.
#include <QApplication>

#include "config/ConfigApplication.h"
#include "platform/desktop/DesktopApplicationBus.h"
#include "platform/desktop/DesktopApplicationInstance.h"
#include "widgets/QtRunLoopAdapter.h"
#include "widgets/ScreenshotProbe.h"

using namespace tavi;

int main(int argc, char** argv) {
    ConfigAppController::initialize();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QtRunLoopAdapter::install();
    ScreenshotProbe::installIfRequested();

    ConfigApplication application;
    // The bus handlers run on the bus's thread; the work is handed to the main thread.
    DesktopApplicationInstance::Handlers handlers{
        [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); },
        [&application] {
            QMetaObject::invokeMethod(&application, [&application] { application.activate(); },
                                      Qt::QueuedConnection);
        }};
    DesktopApplicationInstance::Claim claim;
    auto instance =
        DesktopApplicationInstance::claim(ConfigApplication::kBusName, std::move(handlers), claim);
    if (claim == DesktopApplicationInstance::Claim::AlreadyRunning) {
        DesktopApplicationBus::activate(ConfigApplication::kBusName);
        return 0;
    }
    application.controller().applicationDidFinishLaunching();
    int status = app.exec();
    instance.reset();
    return status;
}
