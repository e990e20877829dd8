/*
 * Reposts the service's log-rotation broadcast as a local notification. The constructor builds a
 * match rule from the service's bus name, object path, interface and signal name, registers it on
 * a private system-bus connection, and then starts a BusEventLoop to dispatch it. The destructor
 * resets the loop before the match slot, so dispatch has stopped before the callback capturing
 * this is released.
 */
#include "platform/bus/LogRotationListener.h"

#include <sdbus-c++/sdbus-c++.h>

#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "platform/bus/BusEventLoop.h"
#include "platform/bus/BusNames.h"
#include "runtime/NotificationCenter.h"

namespace tavi {

LogRotationListener::LogRotationListener() {
    std::string match = std::string("type='signal',sender='") + kBackupServiceBusName +
                        "',path='" + kBackupServiceObjectPath + "',interface='" +
                        kBackupServiceInterface + "',member='" + kLogFileRotatedSignal + "'";
    try {
        connection_ = sdbus::createSystemBusConnection();
        // The match slot must stay alive in match_; once it is released, no more signals reach the
        // callback.
        match_ = connection_->addMatch(match, [this](sdbus::Message&) {
            NotificationCenter::defaultCenter().post(QVRLogFileRotatedNotification, this);
        });
        loop_ = std::make_unique<BusEventLoop>(*connection_, "log-rotation",
                                               [](const std::string& reason) {
            QVRLogDebug("No more log rotation signals: %s", reason.c_str());
        });
    } catch (const sdbus::Error& e) {
        // Only sdbus errors are converted, keeping the bus error's name and message; any other
        // exception passes through unchanged.
        throw QVRException(e.getName(), e.getMessage());
    }
}

LogRotationListener::~LogRotationListener() {
    loop_.reset();
    match_.reset();
}

}  // namespace tavi
