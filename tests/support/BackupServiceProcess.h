#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavi {

// What a run of the program left.
struct ProgramRun {
    int exitStatus = -1;  // -1 when it died by a signal
    std::string output;
    std::string errorOutput;
};

// The real TaviBackup for a test, on the bus that DBUS_SYSTEM_BUS_ADDRESS names (a
// PrivateSystemBus) and under a TAVI_ROOT of the test's own.
//
// As the service: started without arguments, with a deployment file at the root's
// /etc/tavi/deployment.conf (written with fresh keys when the root has none), and waited
// for until it answers calls or has exited. Its log is the root's shared log file.
//
//   PrivateSystemBus bus;
//   ScopedTaviRoot root;
//   BackupServiceProcess service(root.path());
//   ASSERT_TRUE(service.serving());
//   ProgramRun run = BackupServiceProcess::runClient({"start"});
class BackupServiceProcess {
  public:
    explicit BackupServiceProcess(const std::string& root);
    // Stops a service still running: SIGTERM, and SIGKILL when it has not ended after 60 s.
    ~BackupServiceProcess();
    BackupServiceProcess(const BackupServiceProcess&) = delete;
    BackupServiceProcess& operator=(const BackupServiceProcess&) = delete;

    // Whether it runs and answers calls.
    bool serving() const { return serving_; }
    pid_t pid() const { return pid_; }
    // SIGTERM, then its exit status (-1 when it died by a signal).
    int terminate();
    // Its exit status once it has ended by itself.
    int waitForExit();
    // Waits at most `deadline` for it to end (it may have ended before it served); waitpid's
    // status. One still running then is killed and reaped, and the answer is nothing.
    std::optional<int> endsWithin(std::chrono::seconds deadline);
    // As endsWithin; whether `signal` ended it.
    bool endsBySignal(int signal, std::chrono::seconds deadline);
    // SIGKILL, then reaps it.
    void kill();
    std::string log() const;

    struct ClientOptions {
        // Runs the program under this user and group id, without supplementary groups, from
        // where that user reaches it (programForOtherUsers()).
        std::optional<uid_t> user;
        // Standard input; /dev/null when nothing.
        std::optional<std::string> input;
    };
    // TaviBackup with these arguments (the command-line client), run to its end.
    static ProgramRun runClient(const std::vector<std::string>& arguments,
                                const ClientOptions& options);
    static ProgramRun runClient(const std::vector<std::string>& arguments) {
        return runClient(arguments, ClientOptions{});
    }
    // The build's TaviBackup, unless a test chose another (an installed copy).
    static std::string programPath();
    static void setProgramPath(const std::string& path);
    // The program as other users run it: itself, or a copy they reach when the tree lies in a
    // closed folder; nothing, with the reason in `why`, when there can be none here (a test
    // then skips).
    static std::optional<std::string> programForOtherUsers(std::string& why);
    // Makes the root's /etc/tavi as an installation has it (0755, whatever the umask), since
    // the service refuses a deployment file below folders that others may write.
    static void makeDeploymentFolder(const std::string& root);
    // Writes a deployment file with fresh keys at the root's /etc/tavi/deployment.conf.
    static void writeDeploymentFile(const std::string& root);

  private:
    std::string root_;
    pid_t pid_ = -1;
    bool serving_ = false;
    int waitStatus_ = 0;  // waitpid's status once it was reaped
};

}  // namespace tavi
