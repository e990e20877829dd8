#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/TypeTraits.h>

#include "backup/RemoteInterface.h"

namespace sdbus {
class IConnection;
class IObject;
class Signal;
}  // namespace sdbus

namespace tavi {

class BackupService;
class BusConnectionDriver;

// The backup service on the system bus: exports its remote methods (BusNames.h) at
// kBackupServiceObjectPath on a connection that already owns kBackupServiceBusName, served
// by the run loop of the thread that makes the adaptor (the service thread), and reaches the
// clients that registered with AddNotifyObject.
//
// Clients are kept by unique bus name, each once, in the order of their first registration,
// and dropped when they leave the bus. Notifications go to them as signals addressed to each
// one, the newest registration first; the request to relaunch after an update goes to the
// first client that registers after the service started.
//
// Access: the bus policy lets root and group tavi call the service. SetUsername, SetPassword
// and SetTemporaryDirectory also check the caller's user id, taken from the bus's record of
// the sender, and answer AccessDenied to anyone but root. A remote method that fails answers
// the error org.freedesktop.DBus.Error.Failed with the reason.
//
// When the connection fails (the bus daemon stopped or restarted), nothing more is served
// and `busLost` is called once on the owning thread with the reason; it decides what the
// process does (without it the failure is logged) and must not destroy the adaptor.
//
// Owning thread only; it also forwards the rotation of the shared log file as the broadcast
// signal QVRLogFileRotatedNotification.
class BackupServiceBusAdaptor : public RemoteInterface {
  public:
    using BusLostHandler = std::function<void(const std::string& reason)>;

    // Raises sdbus::Error when the object cannot be exported.
    BackupServiceBusAdaptor(std::unique_ptr<sdbus::IConnection> connection,
                            BackupService& service, BusLostHandler busLost = {});
    ~BackupServiceBusAdaptor() override;

    void notifyClients(const ClientNotification& notification) override;

  private:
    void registerMethods();
    void registerSettingMethods();
    void registerRootSetter(const char* method, const char* parameter,
                            void (BackupService::*setter)(const std::string&));
    void registerSignals();
    void watchClientsLeaving();
    void addNotifyObject();
    void clientLeft(const std::string& name);
    void requireRoot();
    const std::string& sender();
    void emitTo(sdbus::Signal& signal, const std::string& client);
    void emitLogFileRotated();

    std::unique_ptr<sdbus::IConnection> connection_;
    BackupService& service_;
    std::unique_ptr<sdbus::IObject> object_;
    std::unique_ptr<BusConnectionDriver> driver_;
    sdbus::Slot nameOwnerChanged_;
    uint64_t rotationObserver_ = 0;
    // Lets a rotation posted on another thread find out that the adaptor is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<std::string> clients_;
    std::string sender_;
};

}  // namespace tavi
