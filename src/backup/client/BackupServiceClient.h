#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/BackupStatus.h"
#include "model/ClientNotification.h"
#include "foundation/Mutex.h"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace tavi {

class BusEventLoop;

// The one client of the backup service for every program (the command-line client now, the
// desktop applications later): each remote method as a call on the system bus with a
// time-out, and the registration for the service's notifications.
//
// Failures raise QVRException whose name is the bus error's name and whose reason is its
// message: no system bus, no running service ("org.freedesktop.DBus.Error.ServiceUnknown"),
// no answer within the time-out ("org.freedesktop.DBus.Error.NoReply" or ".Timeout"), a
// refusal ("org.freedesktop.DBus.Error.AccessDenied", ".InvalidArgs"), a failure in the
// service ("org.freedesktop.DBus.Error.Failed").
//
// Threads: calls come from one thread at a time. Once addNotifyObject was called, the
// object runs a bus thread of its own and the handlers run there; a desktop application
// hands them on to its main thread.
class BackupServiceClient {
  public:
    static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(10);

    struct NotificationHandlers {
        std::function<void(const ClientNotification&)> notification;
        std::function<void()> restartForUpdate;
        // The program that owned the service's name at the registration left the bus (it
        // ended or restarted), or the bus itself went away (its daemon ended): no more
        // notifications come through this registration.
        std::function<void()> serviceLost;
    };

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
    explicit BackupServiceClient(std::chrono::milliseconds timeout = kDefaultTimeout);
    ~BackupServiceClient();
    BackupServiceClient(const BackupServiceClient&) = delete;
    BackupServiceClient& operator=(const BackupServiceClient&) = delete;

    // Whether a service owns its bus name now.
    bool serviceRunning();

    bool startBackup();
    // Nothing once the run started; else why not ("" while a run goes).
    std::optional<std::string> startBackupNamingRefusal();
    bool cancelBackup();
    bool backupRunning();
    // A snapshot of the running backup's progress; nothing between runs.
    std::optional<BackupStatus> backupStatus();
    void triggerFullScan();
    // Root only.
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);
    // Nothing: the system's temporary folder. Root only; a folder the service finds unsafe
    // is refused with ".InvalidArgs" and the reason.
    void setTemporaryDirectory(const std::optional<std::string>& folder);
    void configDidChange();
    void rescheduleNextBackup();
    bool cachedLocked();
    // Why the service may not see changes between runs; "" while it watches the file system.
    std::string watchProblem();

    // Registers this client for the service's notifications. Only signals that come from
    // the program that owns the service's name at this moment are handed on; a service
    // that restarted needs a new registration.
    void addNotifyObject(NotificationHandlers handlers);

  private:
    template <typename Body>
    auto call(Body body) -> decltype(body());
    bool askService(const char* method);
    void tellService(const char* method);
    // The bus's answer about the service's name.
    template <typename Answer>
    Answer askBusAboutService(const char* method);
    void subscribe();
    void handleNotification(const ClientNotification& notification) EXCLUDES(handlersMutex_);
    void handleRestartForUpdate() EXCLUDES(handlersMutex_);
    void handleOwnerChanged(const std::string& name, const std::string& oldOwner)
        EXCLUDES(handlersMutex_);
    void handleBusLost() EXCLUDES(handlersMutex_);
    bool fromService() REQUIRES(handlersMutex_);

    ANY_THREAD
    const std::chrono::milliseconds timeout_;

    // The calling thread's (one at a time).
    OWNING_THREAD_ONLY
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> service_;
    std::unique_ptr<sdbus::IProxy> bus_;
    // Serves the notifications once addNotifyObject subscribed.
    std::unique_ptr<BusEventLoop> loop_;

    // Shared with the bus thread.
    Mutex handlersMutex_;
    NotificationHandlers handlers_ GUARDED_BY(handlersMutex_);
    std::string owner_ GUARDED_BY(handlersMutex_);
};

}  // namespace tavi
