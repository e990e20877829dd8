/*
 * Listens on the session bus for a signal asking the status application to start a backup and show
 * its window, and sends that signal for others. The constructor opens its own session connection,
 * adds a match rule for the signal and runs a BusEventLoop on it; each match posts the handler to
 * the Qt main loop, guarded by alive_. post sends the same signal on a fresh connection.
 */
#include "status/StartBackupRequestListener.h"

#include <sdbus-c++/sdbus-c++.h>

#include <QCoreApplication>
#include <string>

#include "foundation/QVRLog.h"
#include "platform/bus/BusEventLoop.h"
#include "platform/desktop/DesktopApplicationBus.h"

namespace tavi {

StartBackupRequestListener::StartBackupRequestListener(std::function<void()> handler)
    : handler_(std::move(handler)) {
    // For example the rule reads
    // type='signal',interface='<kInterface>',member='QVRStatusStartBackupAndShowWindowNotification',
    // so signals from any sender and object path match.
    const std::string rule = std::string("type='signal',interface='") +
                             DesktopApplicationBus::kInterface + "',member='" + kSignalName + "'";
    try {
        connection_ = sdbus::createSessionBusConnection();
        std::weak_ptr<bool> alive = alive_;
        match_ = connection_->addMatch(rule, [this, alive](sdbus::Message&) {
            // The match runs where the connection is processed, so the handler is queued to the
            // main thread instead of run here.
            QMetaObject::invokeMethod(
                qApp,
                [this, alive] {
                    // alive is checked on the main thread; alive_ expires when the listener is
                    // destroyed there, so a queued request that arrives later does nothing.
                    if (alive.lock() && handler_) handler_();
                },
                Qt::QueuedConnection);
        });
        loop_ = std::make_unique<BusEventLoop>(*connection_, "start-requests",
                                               [](const std::string& reason) {
            QVRLogDebug("No more start requests: %s", reason.c_str());
        });
    } catch (const sdbus::Error& e) {
        QVRLogDebug("Not listening for start requests: %s", e.getMessage().c_str());
        // Without a connection nothing can arrive, so the listener stays inert.
        connection_.reset();
    }
}

StartBackupRequestListener::~StartBackupRequestListener() {
    // The event loop stops before the match is removed, and both go while connection_ still lives.
    loop_.reset();
    match_.reset();
}

bool StartBackupRequestListener::post() {
    try {
        // A connection of its own, so posting needs no listener.
        auto connection = sdbus::createSessionBusConnection();
        auto object = sdbus::createObject(*connection, DesktopApplicationBus::kObjectPath);
        object->emitSignal(kSignalName).onInterface(DesktopApplicationBus::kInterface);
        return true;
    } catch (const sdbus::Error& e) {
        QVRLogDebug("Could not send the start request: %s", e.getMessage().c_str());
        return false;
    }
}

}  // namespace tavi
