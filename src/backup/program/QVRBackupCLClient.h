#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backup/BackupCommandLine.h"

namespace tavi {

class BackupServiceClient;

// The command-line client: TaviBackup with arguments performs one command against the
// running service and answers an exit status.
//
//   start | cancel | auth <username> <password|-> | rescan | tempdir <folder|default> | status
//
// The arguments are checked first (BackupCommandLine), a password read from standard input
// ("-", without echo on a terminal, so it never shows among the process's arguments)
// included: a refusal needs no bus. Output asked for goes to standard output; refusals,
// failures and log lines to standard error. A call the service refuses or does not answer
// prints its reason and gives 1; so does a service that goes away while the status display
// runs.
class QVRBackupCLClient {
  public:
    QVRBackupCLClient();
    ~QVRBackupCLClient();
    QVRBackupCLClient(const QVRBackupCLClient&) = delete;
    QVRBackupCLClient& operator=(const QVRBackupCLClient&) = delete;

    int runWithArgc(int argc, char** argv);

  private:
    // Whether a service answers on the system bus.
    bool connect();
    int perform(const BackupCommandLine::Command& command);
    int start();
    int cancel();
    // Shows the running backup's progress four times a second until interrupted.
    [[noreturn]] void status();

    std::unique_ptr<BackupServiceClient> client_;
};

}  // namespace tavi
