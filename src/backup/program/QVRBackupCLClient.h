#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tavi {

class BackupServiceClient;

// The command-line client: TaviBackup with arguments performs one command against the
// running service and answers an exit status.
//
//   start | cancel | auth <username> <password> | rescan | tempdir <folder|default> | status
//
// Lines for the user go to standard output, log lines to standard error. "auth" takes "-"
// for the password to read it from standard input (without echo on a terminal), so it never
// shows among the process's arguments. Arguments that are not UTF-8 are refused. A call the
// service refuses or does not answer prints its reason and gives 1; so does a service that
// goes away while the status display runs.
class QVRBackupCLClient {
  public:
    QVRBackupCLClient();
    ~QVRBackupCLClient();
    QVRBackupCLClient(const QVRBackupCLClient&) = delete;
    QVRBackupCLClient& operator=(const QVRBackupCLClient&) = delete;

    int runWithArgc(int argc, char** argv);

  private:
    int perform(const std::string& command, int argc, char** argv);
    int start();
    int cancel();
    int auth(int argc, char** argv);
    int tempdir(int argc, char** argv);
    // Redraws the running backup's progress four times a second until interrupted.
    [[noreturn]] void status();

    std::unique_ptr<BackupServiceClient> client_;
};

}  // namespace tavi
