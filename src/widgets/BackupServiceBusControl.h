#pragma once

#include <string>

#include "widgets/BackupServiceControl.h"

namespace tavi {

// Reaches the backup service at "com.ostrevane.Backup.Service" on the system bus, looked up at
// each call: a service that does not run is skipped with a debug line, a failed call is logged.
// Calls wait at most 5 s for the answer. Main thread only.
//
// An adapter of the panes' interface onto the bus; it names the service's bus members itself
// until the service's own client class is there to call.
class BackupServiceBusControl : public BackupServiceControl {
  public:
    static constexpr char kServiceName[] = "com.ostrevane.Backup.Service";
    static constexpr char kObjectPath[] = "/com/ostrevane/Backup/Service";
    static constexpr char kInterface[] = "com.ostrevane.Backup.Service";

    void configDidChange() override;
    void rescheduleNextBackup() override;

  private:
    void call(const std::string& method);
};

}  // namespace tavi
