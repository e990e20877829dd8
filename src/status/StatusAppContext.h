#pragma once

#include <functional>
#include <memory>
#include <string>

#include "status/BackupServiceProxy.h"
#include "widgets/UninstallCommand.h"

class QSettings;

namespace tavi {

class Alerts;
class Configuration;
class DelayedCalls;
class HistoryStore;

// What the status application reaches outside itself, so the tests can stand in for each part.
// Pointers are not owned and outlive the controllers.
struct StatusAppContext {
    // Reaches the backup service (BusBackupServiceProxy::connect in the program).
    BackupServiceProxy::Connector connect;
    // Every timer of the application.
    DelayedCalls* delayedCalls = nullptr;
    // nullptr: Qt's message boxes.
    Alerts* alerts = nullptr;
    // The user's preferences: whether the window was open at the last quit, window frames.
    QSettings* settings = nullptr;
    // Seconds since 1970.
    std::function<double()> now;
    // state.db (nullptr when it cannot be opened) and history.db (nullptr likewise).
    std::function<std::unique_ptr<Configuration>()> makeConfiguration;
    std::function<std::unique_ptr<HistoryStore>()> openHistory;
    // A desktop notification by the system's notification name, with an optional text.
    std::function<void(const std::string& name, const std::string& text)> postUserNotification;
    // Hands a URL (https, or a file) to the desktop; false when nothing opened it.
    std::function<bool(const std::string& url)> openURL;
    // Starts a program by absolute path, detached; false when it could not start.
    std::function<bool(const std::string& path)> launchProgram;
    // Runs a program by absolute path as a child of this process, without waiting; `finished`
    // gets its exit status (-1: it did not start or crashed) on the main thread.
    std::function<void(const std::string& path, std::function<void(int status)> finished)>
        runProgram;
    // Starts the relaunch helper for this process and quits (after an update).
    std::function<void()> relaunchAndQuit;
    // Quits once the current event has been handled (after Tavi was uninstalled).
    std::function<void()> quit;
    // Whether the desktop has a tray for the status item.
    std::function<bool()> systemTrayAvailable;
    // The folder of the installed programs ("tavi", "tavi-restore", ...).
    std::string programFolder;
    // What tavi-uninstall asks for the administrator's password with.
    std::string pkexecPath = UninstallCommand::kPkexecPath;

    // What the program uses: the service on the system bus, Qt's message boxes, state.db and
    // history.db of the installation, the desktop's notifications, URL handler and tray, the
    // relaunch helper, the programs beside this one. Needs the QApplication.
    static StatusAppContext standard(DelayedCalls& delayedCalls, QSettings& settings);
};

}  // namespace tavi
