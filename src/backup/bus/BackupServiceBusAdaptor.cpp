/*
 * Exports the backup service's remote methods and signals on a bus object and forwards the
 * service's notifications to the clients that registered. The constructor declares every method,
 * setter and signal before finishRegistration exports the object. It then watches the bus for
 * names losing their owner and subscribes to log rotation, and it creates the connection driver
 * last. Each method body runs through answer, which lets bus errors pass and turns any other
 * exception into the Failed error. Registered clients live in clients_ until their name loses its
 * owner or a signal addressed to them fails; notifyClients and emitLogFileRotated flush the driver
 * after emitting.
 */
#include "backup/bus/BackupServiceBusAdaptor.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <exception>

#include "backup/BackupService.h"
#include "foundation/InterThreadMessaging.h"
#include "foundation/QVRLog.h"
#include "platform/bus/BusConnectionDriver.h"
#include "backup/client/BusMarshalling.h"
#include "platform/bus/BusNames.h"
#include "runtime/NotificationCenter.h"
#include "runtime/ThreadRecord.h"

namespace tavi {

namespace {

// This matches the bus daemon's NameOwnerChanged signal, whose arguments are the name, the old
// owner and the new owner; an empty new owner means the name went away.
constexpr char kNameOwnerChangedMatch[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged'";

// Runs a remote method's body; a failure other than a bus error becomes the generic error
// answer, logged here where it is decided.
template <typename Body>
auto answer(const char* method, Body body) -> decltype(body()) {
    try {
        return body();
    } catch (const sdbus::Error&) {
        // Errors already chosen as a bus error, such as AccessDenied or InvalidArgs, reach the
        // caller unchanged instead of being turned into Failed.
        throw;
    } catch (const std::exception& e) {
        QVRLogError("%s failed: %s", method, e.what());
        throw sdbus::Error(kFailedError, e.what());
    }
}

}  // namespace

BackupServiceBusAdaptor::BackupServiceBusAdaptor(std::unique_ptr<sdbus::IConnection> connection,
                                                 BackupService& service, BusLostHandler busLost)
    : connection_(std::move(connection)),
      service_(service),
      object_(sdbus::createObject(*connection_, kBackupServiceObjectPath)) {
    // Every method and signal must be declared before finishRegistration exports the object.
    registerMethods();
    registerSettingMethods();
    registerSignals();
    object_->finishRegistration();
    watchClientsLeaving();
    // The rotation may be posted on another thread, so the constructing thread is captured and the
    // handler hops back to it before touching the object.
    auto thread = ThreadRecord::current();
    rotationObserver_ = NotificationCenter::defaultCenter().addObserver(
        QVRLogFileRotatedNotification, nullptr,
        [this, thread, alive = std::weak_ptr<bool>(alive_)](const Notification& rotated) {
            // The rotater posts without an object; a repost of another program's signal
            // carries its listener and stays here.
            if (rotated.object) return;
            // The destructor resets alive_, so a hop still queued after destruction finds the weak
            // pointer expired and does nothing; the captured this alone would reach a destroyed
            // adaptor.
            performInThread(thread, [this, alive] {
                if (alive.lock()) emitLogFileRotated();
            });
        });
    driver_ = std::make_unique<BusConnectionDriver>(*connection_, std::move(busLost));
}

BackupServiceBusAdaptor::~BackupServiceBusAdaptor() {
    // The observer is removed first so no new rotation arrives, and alive_ is reset so queued hops
    // skip. The driver, the match slot and the object are dropped next, all before connection_,
    // which as a member is destroyed after this body.
    NotificationCenter::defaultCenter().removeObserver(rotationObserver_);
    alive_.reset();
    driver_.reset();
    nameOwnerChanged_.reset();
    object_.reset();
}

void BackupServiceBusAdaptor::registerMethods() {
    const char* I = kBackupServiceInterface;
    object_->registerMethod(kStartBackupMethod).onInterface(I).implementedAs([this] {
        return answer(kStartBackupMethod, [this] { return service_.startBackup(); });
    });
    object_->registerMethod(kStartBackupNamingRefusalMethod)
        .onInterface(I)
        .withOutputParamNames("started", "refusal")
        .implementedAs([this] {
            return answer(kStartBackupNamingRefusalMethod, [this] {
                std::optional<std::string> refusal = service_.startBackupNamingRefusal();
                // A bus answer has no optional, so the refusal becomes a flag plus a string:
                // nullopt gives (true, ""), and "disk full" gives (false, "disk full").
                return std::make_tuple(!refusal, refusal.value_or(""));
            });
        });
    object_->registerMethod(kCancelBackupMethod).onInterface(I).implementedAs([this] {
        return answer(kCancelBackupMethod, [this] { return service_.cancelBackup(); });
    });
    object_->registerMethod(kBackupRunningMethod).onInterface(I).implementedAs([this] {
        return answer(kBackupRunningMethod, [this] { return service_.backupRunning(); });
    });
    object_->registerMethod(kBackupStatusMethod)
        .onInterface(I)
        .withOutputParamNames("running", "status")
        .implementedAs([this] {
            return answer(kBackupStatusMethod, [this] {
                std::optional<BackupStatus> status = service_.backupStatus();
                // As above, the bus must carry a value, so a default BackupStatus is sent
                // alongside false when no run is going.
                return std::make_tuple(status.has_value(),
                                       busBackupStatus(status.value_or(BackupStatus{})));
            });
        });
    object_->registerMethod(kCachedLockedMethod).onInterface(I).implementedAs([this] {
        return answer(kCachedLockedMethod, [this] { return service_.cachedLocked(); });
    });
    object_->registerMethod(kWatchProblemMethod).onInterface(I).implementedAs([this] {
        return answer(kWatchProblemMethod, [this] { return service_.watchProblem(); });
    });
    object_->registerMethod(kTriggerFullScanMethod).onInterface(I).implementedAs([this] {
        // The body returns nothing, so answer yields void and the method answers with no values.
        answer(kTriggerFullScanMethod, [this] { service_.triggerFullScan(); });
    });
    object_->registerMethod(kConfigDidChangeMethod).onInterface(I).implementedAs([this] {
        answer(kConfigDidChangeMethod, [this] { service_.configDidChange(); });
    });
    object_->registerMethod(kRescheduleNextBackupMethod).onInterface(I).implementedAs([this] {
        answer(kRescheduleNextBackupMethod, [this] { service_.rescheduleNextBackup(); });
    });
    object_->registerMethod(kAddNotifyObjectMethod).onInterface(I).implementedAs([this] {
        // The registration reads the sender of the message being processed, so it only works
        // inside this handler.
        answer(kAddNotifyObjectMethod, [this] { addNotifyObject(); });
    });
}

void BackupServiceBusAdaptor::registerSettingMethods() {
    const char* I = kBackupServiceInterface;
    registerRootSetter(kSetUsernameMethod, "username", &BackupService::setUsername);
    registerRootSetter(kSetPasswordMethod, "password", &BackupService::setPassword);
    object_->registerMethod(kSetTemporaryDirectoryMethod)
        .onInterface(I)
        .withInputParamNames("folder")
        .implementedAs([this](const std::string& folder) {
            // The caller's uid is checked before the service is touched; its AccessDenied is an
            // sdbus::Error and goes straight to the caller.
            requireRoot();
            auto problem = answer(kSetTemporaryDirectoryMethod, [&] {
                // An empty string stands for no folder, which is what the client sends for
                // nullopt.
                return service_.setTemporaryDirectory(folder.empty() ? std::nullopt
                                                                     : std::optional(folder));
            });
            // A problem named by the service is a refusal of the argument, answered as InvalidArgs
            // with the service's text rather than as Failed.
            if (problem) throw sdbus::Error(kInvalidArgsError, *problem);
        });
}

void BackupServiceBusAdaptor::registerRootSetter(const char* method, const char* parameter,
                                                 void (BackupService::*setter)(const std::string&)) {
    object_->registerMethod(method)
        .onInterface(kBackupServiceInterface)
        .withInputParamNames(parameter)
        .implementedAs([this, method, setter](const std::string& value) {
            requireRoot();
            // The member-function pointer is called on service_, so this one helper serves both
            // SetUsername and SetPassword.
            answer(method, [&] { (service_.*setter)(value); });
        });
}

void BackupServiceBusAdaptor::registerSignals() {
    const char* I = kBackupServiceInterface;
    object_->registerSignal(kHandleNotificationSignal)
        .onInterface(I)
        .withParameters<std::string, BusDictionary>("name", "info");
    object_->registerSignal(kRestartForUpdateSignal).onInterface(I);
    object_->registerSignal(kLogFileRotatedSignal).onInterface(I);
}

void BackupServiceBusAdaptor::watchClientsLeaving() {
    nameOwnerChanged_ = connection_->addMatch(kNameOwnerChangedMatch, [this](sdbus::Message& m) {
        std::string name, oldOwner, newOwner;
        m >> name >> oldOwner >> newOwner;
        // Only a name losing its owner counts. clientLeft ignores names that never registered, so
        // the many unrelated changes on the bus cost only a search.
        if (newOwner.empty()) clientLeft(name);
    });
}

void BackupServiceBusAdaptor::clientLeft(const std::string& name) {
    auto found = std::find(clients_.begin(), clients_.end(), name);
    if (found == clients_.end()) return;
    clients_.erase(found);
    QVRLogDebug("Client %s left the bus", name.c_str());
}

const std::string& BackupServiceBusAdaptor::sender() {
    // The name is kept in a member so the returned reference stays valid after the message is
    // done; each call overwrites it.
    sender_ = object_->getCurrentlyProcessedMessage()->getSender();
    return sender_;
}

void BackupServiceBusAdaptor::requireRoot() {
    const sdbus::Message* call = object_->getCurrentlyProcessedMessage();
    // The uid comes from the bus's credentials for the sender, not from anything the caller
    // passes.
    uid_t uid = call->getCredsUid();
    if (uid != 0) {
        QVRLogWarning("Refused %s from user %u", call->getMemberName().c_str(),
                      static_cast<unsigned>(uid));
        throw sdbus::Error(kAccessDeniedError, "Only root may change this setting");
    }
}

void BackupServiceBusAdaptor::addNotifyObject() {
    std::string client = sender();
    // A repeated registration keeps its first place, so the list stays in order of first
    // registration with each name once.
    if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) {
        clients_.push_back(client);
    }
    // The restart signal goes only to this client, and only when the service hands over a pending
    // request.
    if (service_.takeRestartForUpdateRequest()) {
        sdbus::Signal signal = object_->createSignal(kBackupServiceInterface,
                                                     kRestartForUpdateSignal);
        emitTo(signal, client);
    }
}

void BackupServiceBusAdaptor::notifyClients(const ClientNotification& notification) {
    BusDictionary info = notificationDictionary(notification);
    // A copy: a client that cannot be reached leaves the list on the way.
    std::vector<std::string> clients = clients_;
    // Walking in reverse sends to the newest registration first: with [":1.5", ":1.9"], ":1.9" is
    // signalled before ":1.5".
    for (auto client = clients.rbegin(); client != clients.rend(); ++client) {
        // A fresh signal is built per client because each one carries its own destination.
        sdbus::Signal signal = object_->createSignal(kBackupServiceInterface,
                                                     kHandleNotificationSignal);
        signal << notification.name << info;
        emitTo(signal, *client);
    }
    // The driver is flushed once after all signals, not once per client.
    driver_->flush();
}

void BackupServiceBusAdaptor::emitTo(sdbus::Signal& signal, const std::string& client) {
    signal.setDestination(client);
    try {
        object_->emitSignal(signal);
    } catch (const sdbus::Error& e) {
        // A failed emit is taken to mean that the client is unreachable. That client is dropped
        // while the others still get the notification.
        QVRLogDebug("Dropping client %s: %s", client.c_str(), e.getMessage().c_str());
        clientLeft(client);
    }
}

void BackupServiceBusAdaptor::emitLogFileRotated() {
    try {
        // No destination is set, so this goes out as a broadcast; a failure is only logged because
        // this runs from the rotation hop, where nobody could take an exception.
        object_->emitSignal(kLogFileRotatedSignal).onInterface(kBackupServiceInterface);
    } catch (const sdbus::Error& e) {
        QVRLogError("Could not announce the log rotation: %s", e.getMessage().c_str());
    }
    driver_->flush();
}

}  // namespace tavi
