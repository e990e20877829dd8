#pragma once

#include "model/ClientNotification.h"

namespace tavi {

// The service's side of the connection to its client programs: it serves the remote methods
// and reaches the clients that registered for notifications. The service thread makes it
// (BackupService::Options::remoteInterface), uses it and destroys it; nothing else touches it.
class RemoteInterface {
  public:
    virtual ~RemoteInterface() = default;

    // To every registered client, the newest registration first. A client that cannot be
    // reached any more is dropped; the others still receive the notification.
    virtual void notifyClients(const ClientNotification& notification) = 0;
};

}  // namespace tavi
