/*
 * Client side of the backup service's bus interface: each remote method becomes a blocking proxy
 * call with the configured time-out, wrapped by call so that bus errors become QVRException.
 * askService and tellService cover methods that answer a bool or nothing, and askBusAboutService
 * asks the bus daemon about the service's name. addNotifyObject stores the handlers and the name's
 * current owner under handlersMutex_, subscribes once to the service's and the daemon's signals
 * with a BusEventLoop, then registers with the service. The signal handlers run on the loop's
 * thread, accept only signals from owner_, and call the user's handler outside the lock.
 */
#include "backup/client/BackupServiceClient.h"

#include <sdbus-c++/sdbus-c++.h>

#include "foundation/QVRException.h"
#include "platform/bus/BusEventLoop.h"
#include "backup/client/BusMarshalling.h"
#include "platform/bus/BusNames.h"

namespace tavi {

namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";

// The bus error's name and message are both kept, so callers can tell apart, for example,
// "org.freedesktop.DBus.Error.ServiceUnknown" from ".AccessDenied".
QVRException callError(const sdbus::Error& e) {
    return QVRException(e.getName(), e.getMessage());
}

}  // namespace

template <typename Body>
auto BackupServiceClient::call(Body body) -> decltype(body()) {
    try {
        return body();
    } catch (const sdbus::Error& e) {
        throw callError(e);
    }
}

BackupServiceClient::BackupServiceClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
    // Creating the connection inside call makes a missing system bus raise QVRException from the
    // constructor.
    call([this] {
        connection_ = sdbus::createSystemBusConnection();
        service_ = sdbus::createProxy(*connection_, kBackupServiceBusName, kBackupServiceObjectPath);
        bus_ = sdbus::createProxy(*connection_, kBusName, kBusPath);
    });
}

BackupServiceClient::~BackupServiceClient() {
    // The event loop goes first so no signal handler runs while the proxies are destroyed;
    // connection_ is released after this body.
    loop_.reset();
    service_.reset();
    bus_.reset();
}

template <typename Answer>
Answer BackupServiceClient::askBusAboutService(const char* method) {
    return call([&] {
        // The answer starts value-initialized and is filled by the reply: a bool for NameHasOwner,
        // the owner's unique name for GetNameOwner.
        Answer answer{};
        bus_->callMethod(method)
            .onInterface(kBusName)
            .withTimeout(timeout_)
            .withArguments(std::string(kBackupServiceBusName))
            .storeResultsTo(answer);
        return answer;
    });
}

bool BackupServiceClient::serviceRunning() {
    // This asks the bus daemon, not the service, so it answers false rather than failing when
    // nothing owns the name.
    return askBusAboutService<bool>("NameHasOwner");
}

bool BackupServiceClient::askService(const char* method) {
    return call([&] {
        bool answer = false;
        service_->callMethod(method)
            .onInterface(kBackupServiceInterface)
            .withTimeout(timeout_)
            .storeResultsTo(answer);
        return answer;
    });
}

void BackupServiceClient::tellService(const char* method) {
    call([&] {
        service_->callMethod(method).onInterface(kBackupServiceInterface).withTimeout(timeout_);
    });
}

bool BackupServiceClient::startBackup() {
    return askService(kStartBackupMethod);
}

std::optional<std::string> BackupServiceClient::startBackupNamingRefusal() {
    return call([this]() -> std::optional<std::string> {
        bool started = false;
        std::string refusal;
        service_->callMethod(kStartBackupNamingRefusalMethod)
            .onInterface(kBackupServiceInterface)
            .withTimeout(timeout_)
            .storeResultsTo(started, refusal);
        // A started run gives nullopt; otherwise the refusal is returned even when it is "", which
        // means a run is already going.
        if (started) return std::nullopt;
        return refusal;
    });
}

bool BackupServiceClient::cancelBackup() {
    return askService(kCancelBackupMethod);
}

bool BackupServiceClient::backupRunning() {
    return askService(kBackupRunningMethod);
}

std::optional<BackupStatus> BackupServiceClient::backupStatus() {
    return call([this]() -> std::optional<BackupStatus> {
        bool running = false;
        BusBackupStatus status;
        service_->callMethod(kBackupStatusMethod)
            .onInterface(kBackupServiceInterface)
            .withTimeout(timeout_)
            .storeResultsTo(running, status);
        // When no run is going, the status sent alongside is only a placeholder and is ignored.
        if (!running) return std::nullopt;
        return tavi::backupStatus(status);
    });
}

bool BackupServiceClient::cachedLocked() {
    return askService(kCachedLockedMethod);
}

std::string BackupServiceClient::watchProblem() {
    return call([this] {
        std::string problem;
        service_->callMethod(kWatchProblemMethod)
            .onInterface(kBackupServiceInterface)
            .withTimeout(timeout_)
            .storeResultsTo(problem);
        return problem;
    });
}

void BackupServiceClient::triggerFullScan() {
    tellService(kTriggerFullScanMethod);
}

void BackupServiceClient::configDidChange() {
    tellService(kConfigDidChangeMethod);
}

void BackupServiceClient::rescheduleNextBackup() {
    tellService(kRescheduleNextBackupMethod);
}

void BackupServiceClient::setUsername(const std::string& username) {
    call([&] {
        service_->callMethod(kSetUsernameMethod)
            .onInterface(kBackupServiceInterface)
            .withTimeout(timeout_)
            .withArguments(username);
    });
}

void BackupServiceClient::setPassword(const std::string& password) {
    call([&] {
        service_->callMethod(kSetPasswordMethod)
            .onInterface(kBackupServiceInterface)
            .withTimeout(timeout_)
            .withArguments(password);
    });
}

void BackupServiceClient::setTemporaryDirectory(const std::optional<std::string>& folder) {
    call([&] {
        service_->callMethod(kSetTemporaryDirectoryMethod)
            .onInterface(kBackupServiceInterface)
            .withTimeout(timeout_)
            .withArguments(folder.value_or(""));
    });
}

// Notifications

void BackupServiceClient::addNotifyObject(NotificationHandlers handlers) {
    // The owner is fetched before anything changes, so a missing service raises ServiceUnknown
    // with the old handlers intact. Its unique name lets fromService accept only this instance's
    // signals.
    auto owner = askBusAboutService<std::string>("GetNameOwner");
    {
        MutexLock lock(handlersMutex_);
        handlers_ = std::move(handlers);
        owner_ = owner;
    }
    // The subscription happens once; later calls replace the handlers and owner but reuse the
    // signal handlers and the loop.
    if (!loop_) subscribe();
    // Registering after subscribing means a signal the service sends right away, such as the
    // restart request, is not missed.
    call([this] {
        service_->callMethod(kAddNotifyObjectMethod)
            .onInterface(kBackupServiceInterface)
            .withTimeout(timeout_);
    });
}

void BackupServiceClient::subscribe() {
    call([this] {
        service_->uponSignal(kHandleNotificationSignal)
            .onInterface(kBackupServiceInterface)
            .call([this](const std::string& name, const BusDictionary& info) {
                handleNotification(clientNotification(name, info));
            });
        service_->uponSignal(kRestartForUpdateSignal)
            .onInterface(kBackupServiceInterface)
            .call([this] { handleRestartForUpdate(); });
        service_->finishRegistration();
        bus_->uponSignal("NameOwnerChanged")
            .onInterface(kBusName)
            .call([this](const std::string& name, const std::string& oldOwner,
                         const std::string&) { handleOwnerChanged(name, oldOwner); });
        bus_->finishRegistration();
        // Losing the bus is handled like the service ending.
        loop_ = std::make_unique<BusEventLoop>(*connection_, "service-client",
                                               [this](const std::string&) { handleBusLost(); });
    });
}

// Anyone on the bus may send a signal addressed to this client; only the service's count.
bool BackupServiceClient::fromService() {
    const sdbus::Message* signal = service_->getCurrentlyProcessedMessage();
    // After a loss owner_ is empty, so every signal is rejected until a new registration.
    return signal && !owner_.empty() && signal->getSender() == owner_;
}

void BackupServiceClient::handleNotification(const ClientNotification& notification) {
    std::function<void(const ClientNotification&)> handler;
    {
        MutexLock lock(handlersMutex_);
        if (!fromService()) return;
        handler = handlers_.notification;
    }
    // The handler runs outside the lock so it may call back into this object, for example
    // addNotifyObject, without deadlock.
    if (handler) handler(notification);
}

void BackupServiceClient::handleRestartForUpdate() {
    std::function<void()> handler;
    {
        MutexLock lock(handlersMutex_);
        if (!fromService()) return;
        handler = handlers_.restartForUpdate;
    }
    if (handler) handler();
}

void BackupServiceClient::handleOwnerChanged(const std::string& name,
                                             const std::string& oldOwner) {
    std::function<void()> handler;
    {
        MutexLock lock(handlersMutex_);
        const sdbus::Message* signal = bus_->getCurrentlyProcessedMessage();
        // Only the daemon's own change for the service's name whose old owner is the registered
        // one counts. With owner_ ":1.7", a move from ":1.7" to ":1.12" fires serviceLost once and
        // empties owner_.
        if (!signal || signal->getSender() != kBusName || name != kBackupServiceBusName ||
            oldOwner.empty() || oldOwner != owner_) {
            return;
        }
        owner_.clear();
        handler = handlers_.serviceLost;
    }
    if (handler) handler();
}

// Without the bus no signal comes any more: the registration is lost as when the service ends.
void BackupServiceClient::handleBusLost() {
    std::function<void()> handler;
    {
        MutexLock lock(handlersMutex_);
        // An empty owner means the loss was already reported or nothing registered, so serviceLost
        // fires at most once per registration.
        if (owner_.empty()) return;
        owner_.clear();
        handler = handlers_.serviceLost;
    }
    if (handler) handler();
}

}  // namespace tavi
