/*
 * Builds the context the status application runs with: each field of StatusAppContext is wired to
 * the bus proxy, Qt, the desktop or the relaunch helper. The free functions give the current time
 * as seconds, a quit that waits for the current event, and a relaunch of this program after this
 * process ends.
 */
#include "status/StatusAppContext.h"

#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QUrl>
#include <chrono>

#include "widgets/QVRUserNotifications.h"
#include "model/Configuration.h"
#include "model/HistoryStore.h"
#include "status/BusBackupServiceProxy.h"
#include "status/RelaunchHelper.h"
#include "widgets/ChildProgram.h"

namespace tavi {

namespace {

double secondsSince1970() {
    using Seconds = std::chrono::duration<double>;
    // A double keeps the fraction of a second.
    return Seconds(std::chrono::system_clock::now().time_since_epoch()).count();
}

void quitSoon() {
    // Queued so quit runs once the current event has been handled, not inside the caller.
    QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection);
}

// The helper waits for this process to end, then starts the same program again.
void relaunchThisProgramAndQuit() {
    std::string self = QCoreApplication::applicationFilePath().toStdString();
    // This process is the one waited for, so the helper, its child, outlives it; arguments hold
    // only argv[0], the default patience applies and the helper's id is not kept.
    RelaunchHelper::relaunchAfterExit(getpid(), self, {self});
    // Quits even when the helper could not start.
    quitSoon();
}

}  // namespace

StatusAppContext StatusAppContext::standard(DelayedCalls& delayedCalls, QSettings& settings) {
    // alerts stays nullptr, which the controller takes as Qt's message boxes.
    StatusAppContext context;
    context.connect = &BusBackupServiceProxy::connect;
    context.delayedCalls = &delayedCalls;
    context.settings = &settings;
    context.now = &secondsSince1970;
    context.makeConfiguration = [] { return Configuration::configuration(); };
    // Each call opens a new store, so each caller owns its own.
    context.openHistory = [] { return HistoryStore::open(); };
    context.postUserNotification = [](const std::string& name, const std::string& text) {
        QVRUserNotifications::notificationsInstance().postNotification(name, text);
    };
    context.openURL = [](const std::string& url) {
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    };
    context.launchProgram = [](const std::string& path) {
        // Started with no arguments and not waited for.
        return QProcess::startDetached(QString::fromStdString(path), {});
    };
    context.runProgram = [](const std::string& path, std::function<void(int)> finished) {
        // Made a child of qApp, so it is reaped and its status reported on the main thread.
        ChildProgram::start(*qApp, path, {}, std::move(finished));
    };
    context.relaunchAndQuit = &relaunchThisProgramAndQuit;
    context.quit = &quitSoon;
    context.systemTrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    context.programFolder = QCoreApplication::applicationDirPath().toStdString();
    return context;
}

}  // namespace tavi
