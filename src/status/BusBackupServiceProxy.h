#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "status/BackupServiceProxy.h"

namespace tavi {

class BackupServiceClient;

// The service on the system bus through BackupServiceClient: calls wait at most 5 s, so a busy
// service cannot freeze the interface for long. The client's bus thread hands every
// notification, the relaunch request and the loss of the service (its name changed owner) to
// the main thread's Qt loop; only signals of the name's owner at registration count.
//
// Made and destroyed on the main thread; the destructor stops the bus thread before anything
// it could still hand over is dropped.
class BusBackupServiceProxy : public BackupServiceProxy {
  public:
    static constexpr std::chrono::seconds kTimeout{5};

    // The Connector of the status application: nullptr (logged at debug level) when there is
    // no system bus, no service owns its name, or the registration fails; the bus's refusal
    // (AccessDenied: this user may not call the service) is raised.
    static std::unique_ptr<BackupServiceProxy> connect(Handlers handlers);
    ~BusBackupServiceProxy() override;

    bool startBackup() override;
    bool cancelBackup() override;
    bool backupRunning() override;
    std::optional<BackupStatus> backupStatus() override;
    std::string watchProblem() override;

  private:
    explicit BusBackupServiceProxy(Handlers handlers);
    void registerWithService();

    // Runs fn on the main thread unless the proxy is gone by then.
    void onMainThread(std::function<void()> fn);

    const Handlers handlers_;
    // Expires with the proxy; calls handed to the main thread check it there.
    const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<BackupServiceClient> client_;
};

}  // namespace tavi
