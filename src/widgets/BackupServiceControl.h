#pragma once

namespace tavi {

// What the preference panes ask of the running backup service. Each call reaches the service
// when it runs and is skipped when it does not (the service reads the settings at its next
// start). Main thread only.
class BackupServiceControl {
  public:
    virtual ~BackupServiceControl() = default;
    // The settings changed: the service reads them again.
    virtual void configDidChange() = 0;
    // The schedule changed: the service works out its next scheduled backup again.
    virtual void rescheduleNextBackup() = 0;
};

}  // namespace tavi
