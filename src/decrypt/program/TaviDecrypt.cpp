// tavi-decrypt: decrypts files that reached the user in encrypted form (DecryptAppController).
// One copy runs per session: a second one brings the first one's window to the front and ends.
#include <QApplication>
#include <QDesktopServices>
#include <QStandardPaths>
#include <QUrl>

#include "decrypt/DecryptAppController.h"
#include "foundation/AppPaths.h"
#include "foundation/QVRLogOpener.h"
#include "platform/desktop/DesktopApplicationBus.h"
#include "platform/desktop/DesktopApplicationInstance.h"
#include "widgets/ScreenshotProbe.h"

using namespace tavi;

namespace {

// Fills the context with the hooks this program uses: the stored key from
// DecryptAppController::readConfigurationKey, the desktop's handler for opening a folder, quitting
// the event loop, and the desktop and home folders as QStandardPaths reports them.
DecryptAppContext standardContext() {
    DecryptAppContext context;
    context.readStoredKey = &DecryptAppController::readConfigurationKey;
    context.openFolder = [](const std::string& folder) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
    };
    context.quit = [] { QApplication::quit(); };
    context.desktopFolder =
        QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
    context.homeFolder =
        QStandardPaths::writableLocation(QStandardPaths::HomeLocation).toStdString();
    return context;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tavi Decrypt");
    QVRLogOpener log(logFilePath());

    // Stays null until the controller exists and is null again once the event loop ends, so a show
    // request outside that span does nothing.
    DecryptAppController* shown = nullptr;
    // The bus thread hands both requests to the main thread.
    DesktopApplicationInstance::Handlers handlers{
        [] { QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection); },
        [&shown] {
            // The outer lambda captures shown by reference and passes it into the queued inner
            // lambda, which reads it on the main thread when the call runs. main's frame outlives
            // the event loop.
            QMetaObject::invokeMethod(
                qApp, [&shown] { if (shown) shown->showWindow(); }, Qt::QueuedConnection);
        }};
    DesktopApplicationInstance::Claim claim{};
    auto instance = DesktopApplicationInstance::claim(
        DesktopApplicationBus::kDecryptApplicationName, std::move(handlers), claim);
    // Another copy already holds the name. This copy asks it to show its window, then exits with 0
    // if activate returned 0 and 1 otherwise, without opening a window of its own.
    if (claim == DesktopApplicationInstance::Claim::AlreadyRunning) {
        return DesktopApplicationBus::activate(DesktopApplicationBus::kDecryptApplicationName) == 0 ? 0 : 1;
    }

    ScreenshotProbe::installIfRequested();
    DecryptAppController controller(standardContext());
    shown = &controller;
    controller.showWindow();
    int status = app.exec();
    // Cleared before the controller goes out of scope, which happens at return.
    shown = nullptr;
    return status;
}
