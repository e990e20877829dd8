/*
 * Manages the status program at a fixed path. Autostart queries and changes go through an
 * XdgAutostart entry named after the program, launch starts the executable detached, and quit
 * sends a request over the desktop bus. Before the program is added or started, it is checked to
 * be executable.
 */
#include "widgets/StatusApplication.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <cerrno>

#include "foundation/QVRLog.h"
#include "platform/desktop/DesktopApplicationBus.h"

namespace tavi {

StatusApplication::StatusApplication(std::string programPath)
    : programPath_(std::move(programPath)), autostart_(kProgramName) {}

std::string StatusApplication::defaultProgramPath() {
    return (QCoreApplication::applicationDirPath() + "/" + kProgramName).toStdString();
}

bool StatusApplication::programExists() const {
    // access with X_OK tests the file as executable for the real user; a missing file fails the
    // same way.
    return access(programPath_.c_str(), X_OK) == 0;
}

bool StatusApplication::isLoginItem() {
    return autostart_.startsProgram(programPath_);
}

void StatusApplication::setLoginItem(bool on) {
    // Adding happens only when no entry already starts this path, and a missing program leaves the
    // setting unchanged, with no log.
    if (on && !isLoginItem()) {
        if (!programExists()) return;
        if (!autostart_.add(programPath_, "Tavi Status")) {
            QVRLog("Error adding Tavi Status to Login Items: %d", errno);
        }
    } else if (!on && isLoginItem()) {
        if (!autostart_.remove()) {
            QVRLog("Error removing Tavi Status from Login Items: %d", errno);
        }
    }
}

void StatusApplication::launch() {
    if (!programExists()) {
        QVRLog("Could not find Tavi Status! Not launching...");
        return;
    }
    if (!QProcess::startDetached(QString::fromStdString(programPath_), {})) {
        QVRLog("Could not launch Tavi Status: %d", errno);
    }
}

void StatusApplication::quit() {
    // Any nonzero status from the bus call counts as failure and is logged with its value.
    int status = DesktopApplicationBus::quit(DesktopApplicationBus::kStatusApplicationName);
    if (status != 0) QVRLog("Could not quit Tavi Status: %d", status);
}

}  // namespace tavi
