#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/BackupStatus.h"
#include "model/ClientNotification.h"

namespace tavi {

// The backup service as the status application holds it while connected: the calls it makes,
// each of which raises QVRException when the service does not answer (gone, busy past the
// time-out, refusing). The handlers given at the connection run on the main thread, never
// inside one of these calls, and not after the proxy is gone.
class BackupServiceProxy {
  public:
    struct Handlers {
        // A client notification of the service (backup started or finished, update news).
        std::function<void(const ClientNotification&)> notification;
        std::function<void()> restartForUpdate;
        // The service that this proxy reached left the bus: the proxy is dead.
        std::function<void()> died;
    };
    // Connects to the running service and registers for its notifications; nullptr when no
    // service runs or it cannot be reached. Raises QVRException when the service refuses this
    // user (not a member of group tavi), which no retry mends.
    using Connector = std::function<std::unique_ptr<BackupServiceProxy>(Handlers)>;

    virtual ~BackupServiceProxy() = default;

    virtual bool startBackup() = 0;
    virtual bool cancelBackup() = 0;
    virtual bool backupRunning() = 0;
    // The running backup's progress; nothing between runs.
    virtual std::optional<BackupStatus> backupStatus() = 0;
    // Why the service may not see changes between runs; "" while it watches the file system.
    virtual std::string watchProblem() = 0;
};

}  // namespace tavi
