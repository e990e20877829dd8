#pragma once

#include <chrono>
#include <optional>

#include "widgets/BackupServiceControl.h"

namespace tavi {

class BackupServiceClient;

// The panes' calls to the backup service through its client class (BackupServiceClient), on a
// connection made for each call: a service that does not run is skipped with a debug line, a
// failed call is logged as an error. Calls wait at most 5 s for the answer, so a busy service
// cannot hold the window longer. Main thread only.
class BackupServiceBusControl : public BackupServiceControl {
  public:
    static constexpr std::chrono::seconds kTimeout{5};

    void configDidChange() override;
    void rescheduleNextBackup() override;
    // Whether the service runs a backup; nothing when no service answers (logged).
    std::optional<bool> backupRunning();

  private:
    void call(const char* what, void (BackupServiceClient::*method)());
};

}  // namespace tavi
