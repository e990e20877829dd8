/*
 * Claims a desktop application's session-bus name. claim opens a session connection, exports Quit
 * and Activate on the shared object path, and then requests the name. Only on success does it hand
 * the connection and object to an instance, whose BusEventLoop dispatches incoming calls. The
 * destructor stops that loop before releasing the object, so no handler runs afterwards; the name
 * goes when the connection does.
 */
#include "platform/desktop/DesktopApplicationInstance.h"

#include <sdbus-c++/sdbus-c++.h>

#include "foundation/QVRLog.h"
#include "platform/bus/BusEventLoop.h"
#include "platform/desktop/DesktopApplicationBus.h"

namespace tavi {

std::unique_ptr<DesktopApplicationInstance> DesktopApplicationInstance::claim(
    const std::string& busName, Handlers handlers, Claim& claim) {
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        QVRLogDebug("No session bus: %s", e.getMessage().c_str());
        // Without a connection there is nothing to register on, so the caller learns NoBus and
        // runs without a name.
        claim = Claim::NoBus;
        return nullptr;
    }
    // The object is there before the name, so whoever finds the name can call it at once.
    auto object = sdbus::createObject(*connection, DesktopApplicationBus::kObjectPath);
    object->registerMethod("Quit")
        .onInterface(DesktopApplicationBus::kInterface)
        .implementedAs([quit = std::move(handlers.quit)] { if (quit) quit(); });
    object->registerMethod("Activate")
        .onInterface(DesktopApplicationBus::kInterface)
        .implementedAs([activate = std::move(handlers.activate)] { if (activate) activate(); });
    object->finishRegistration();
    try {
        connection->requestName(busName);
    } catch (const sdbus::Error& e) {
        QVRLogDebug("%s is taken: %s", busName.c_str(), e.getMessage().c_str());
        // Any requestName failure is reported as AlreadyRunning. Returning drops the connection
        // and the object, and the exported methods go with them.
        claim = Claim::AlreadyRunning;
        return nullptr;
    }
    claim = Claim::Owned;
    return std::unique_ptr<DesktopApplicationInstance>(
        new DesktopApplicationInstance(busName, std::move(connection), std::move(object)));
}

DesktopApplicationInstance::DesktopApplicationInstance(
    const std::string& busName, std::unique_ptr<sdbus::IConnection> connection,
    std::unique_ptr<sdbus::IObject> object)
    : connection_(std::move(connection)), object_(std::move(object)) {
    // Its windows need no bus: the program goes on, only a second copy no longer finds it.
    loop_ = std::make_unique<BusEventLoop>(
        *connection_, "session-bus", [busName](const std::string& reason) {
            QVRLogWarning("Lost the session bus (%s); %s goes on without its name",
                          reason.c_str(), busName.c_str());
        });
}

DesktopApplicationInstance::~DesktopApplicationInstance() {
    loop_.reset();
    object_.reset();
}

}  // namespace tavi
