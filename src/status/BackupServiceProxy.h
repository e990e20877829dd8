#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/QVRException.h"
#include "model/BackupStatus.h"
#include "model/ClientNotification.h"
#include "platform/bus/BusNames.h"

namespace tavi {

// The backup service as the status application holds it while connected. Each call returns at
// once; its reply runs later on the main thread with the service's answer, or with the
// QVRException the call raised (gone, no answer within the time-out, refusing) and an empty
// answer. Replies and handlers run on the main thread, never inside one of these calls, and
// not after the proxy is gone.
class BackupServiceProxy {
  public:
    struct Handlers {
        // A client notification of the service (backup started or finished, update news).
        std::function<void(const ClientNotification&)> notification;
        std::function<void()> restartForUpdate;
        // The service that this proxy reached left the bus: the proxy is dead.
        std::function<void()> died;
    };
    // Connects to the running service; nullptr when no service runs or it cannot be reached.
    // A refusal of this user (not a member of group tavi), which no retry mends, is raised here
    // as QVRException or comes as the AccessDenied failure of the first reply.
    using Connector = std::function<std::unique_ptr<BackupServiceProxy>(Handlers)>;

    template <typename Answer>
    using Reply = std::function<void(const Answer& answer, const QVRException* failure)>;

    // Whether a failure means that the service did not answer in time.
    static bool unanswered(const QVRException& failure) {
        return failure.name() == kNoReplyError || failure.name() == kTimeoutError;
    }

    virtual ~BackupServiceProxy() = default;

    // The answer: nothing once a run started; why not otherwise ("" while a run goes).
    virtual void startBackup(Reply<std::optional<std::string>> reply) = 0;
    virtual void cancelBackup(Reply<bool> reply) = 0;
    // The running backup's progress; nothing between runs.
    virtual void backupStatus(Reply<std::optional<BackupStatus>> reply) = 0;
    // Why the service may not see changes between runs; "" while it watches the file system.
    virtual void watchProblem(Reply<std::string> reply) = 0;
};

}  // namespace tavi
