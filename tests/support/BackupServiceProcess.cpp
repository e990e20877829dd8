/*
 * Runs the backup program as a child process under a test root and controls when and how it ends.
 * The constructor writes a deployment file if none exists, spawns the program with stderr going to
 * a file under the root, and polls until the child exits or answers a client call, for at most 30
 * s. `pid_` holds the child while it runs and is set to -1 once the child is reaped; `serving_`
 * records whether it answered; `waitStatus_` keeps a raw wait status. `runClient` runs the same
 * program once as a client, optionally under another uid, and captures its output.
 */
#include "support/BackupServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "DeploymentFile.h"
#include "foundation/QVRException.h"
#include "backup/client/BackupServiceClient.h"
#include "support/ProgramForOtherUsers.h"
#include "support/TestFiles.h"

// Passed to posix_spawn so each child inherits this process's environment.
extern char** environ;

namespace tavi {

namespace {

constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kStopDeadline = std::chrono::seconds(60);
constexpr auto kPollPause = std::chrono::milliseconds(20);

// -1 for a child that did not exit normally, such as one ended by a signal, so it is never
// mistaken for an exit code from 0 to 255.
int exitStatusOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for the child to end within `deadline`; its exit status, or nothing when it still runs.
std::optional<int> waitWithin(pid_t pid, std::chrono::seconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so this loop checks the
        // deadline every 20 ms.
        if (waitpid(pid, &status, WNOHANG) == pid) return exitStatusOf(status);
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(kPollPause);
    }
}

// The name is taken before the service is set up; it serves calls once it is.
bool servingCalls() {
    try {
        BackupServiceClient().backupRunning();
        return true;
    } catch (const QVRException&) {
        return false;
    }
}

pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions) {
    // argv needs non-const char pointers; the copy keeps these strings alive until posix_spawn has
    // used them.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path the current directory can
    // resolve.
    if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    return pid;
}

}  // namespace

namespace {
std::string& programOverride() {
    // Shared by every instance; when empty, the built-in TAVI_BACKUP_PROGRAM is used.
    static std::string path;
    return path;
}
}  // namespace

std::string BackupServiceProcess::programPath() {
    return programOverride().empty() ? std::string(TAVI_BACKUP_PROGRAM) : programOverride();
}

void BackupServiceProcess::setProgramPath(const std::string& path) {
    programOverride() = path;
}

std::optional<std::string> BackupServiceProcess::programForOtherUsers(std::string& why) {
    return ProgramForOtherUsers::path(programPath(), why);
}

void BackupServiceProcess::makeDeploymentFolder(const std::string& root) {
    for (const char* folder : {"/etc", "/etc/tavi"}) {
        std::filesystem::create_directories(root + folder);
        // The mode is set explicitly, so the folders end up 0755 whatever the umask was when they
        // were created.
        std::filesystem::permissions(root + folder, std::filesystem::perms(0755));
    }
}

void BackupServiceProcess::writeDeploymentFile(const std::string& root) {
    std::filesystem::path path = root + "/etc/tavi/deployment.conf";
    makeDeploymentFolder(root);
    DeploymentFile deployment;
    deployment.rootAdminNumber = "1234";
    deployment.productCodeName = "tavi";
    deployment.domain = "tavi.test";
    deployment.downloadBaseUrl = "https://r1234.tavi.client.tavi.test/";
    deployment.errorLinkFormat = "https://r1234.tavi.client.tavi.test/errors/%@";
    deployment.caBundle = "/etc/ssl/certs/ca-certificates.crt";
    deployment.takeSecrets(path);
    deployment.write(path);
}

BackupServiceProcess::BackupServiceProcess(const std::string& root) : root_(root) {
    // A deployment file already present is kept, so a service restarted on the same root reads the
    // same one.
    if (!std::filesystem::exists(root + "/etc/tavi/deployment.conf")) writeDeploymentFile(root);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Lines written before the log file is open (the start-up's own) go here.
    std::string early = root + "/service.stderr";
    // Appending lets every start on one root add to the same file, which `log` reads back.
    posix_spawn_file_actions_addopen(&actions, 2, early.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_ = spawn({programPath()}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    auto end = std::chrono::steady_clock::now() + kStartDeadline;
    // If the deadline passes, the constructor returns with the child running and `serving_` false;
    // the destructor still stops it.
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // A child that exited before serving is reaped here; -1 keeps the destructor and the other
        // methods from signalling it, and its raw status is kept for `endsWithin`.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            waitStatus_ = status;
            return;
        }
        if (servingCalls()) {
            serving_ = true;
            return;
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

BackupServiceProcess::~BackupServiceProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM first, then SIGKILL after 60 s, followed by a blocking wait so the child never
    // remains unreaped.
    if (!waitWithin(pid_, kStopDeadline)) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int BackupServiceProcess::terminate() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    return waitForExit();
}

int BackupServiceProcess::waitForExit() {
    if (pid_ <= 0) return -1;
    int status = 0;
    // Blocks for as long as the child runs.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    serving_ = false;
    return exitStatusOf(status);
}

std::optional<int> BackupServiceProcess::endsWithin(std::chrono::seconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (pid_ > 0) {
        // The raw status is kept so `endsBySignal` can test WIFSIGNALED; with `pid_` at -1 the
        // loop ends. If the child was already reaped, the status stored earlier is returned at
        // once.
        if (waitpid(pid_, &waitStatus_, WNOHANG) == pid_) {
            pid_ = -1;
        } else if (std::chrono::steady_clock::now() >= end) {
            // On timeout the child is killed and reaped, yet the caller gets no status.
            kill();
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(kPollPause);
        }
    }
    serving_ = false;
    return waitStatus_;
}

bool BackupServiceProcess::endsBySignal(int signal, std::chrono::seconds deadline) {
    std::optional<int> status = endsWithin(deadline);
    // False on timeout, on a normal exit, or when a different signal ended the child.
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

void BackupServiceProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &waitStatus_, 0);
    pid_ = -1;
    serving_ = false;
}

std::string BackupServiceProcess::log() const {
    // The early stderr output comes first, then the service's own log.
    return readFile(root_ + "/service.stderr") + readFile(root_ + "/var/log/tavi/Tavi.log");
}

ProgramRun BackupServiceProcess::runClient(const std::vector<std::string>& arguments,
                                           const ClientOptions& options) {
    TemporaryFolder folder;
    std::string out = folder / "stdout";
    std::string err = folder / "stderr";
    std::string in = "/dev/null";
    if (options.input) {
        in = folder / "stdin";
        writeFile(in, *options.input);
    }
    std::vector<std::string> args;
    std::string program = programPath();
    if (options.user) {
        std::string id = std::to_string(*options.user);
        // setpriv switches the real and effective uid and gid to the same number and drops
        // supplementary groups before running the program.
        args = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
        std::string why;
        // Without a copy of the program usable by other users, the usual path is used and the
        // reason is dropped.
        program = programForOtherUsers(why).value_or(program);
    }
    args.push_back(program);
    args.insert(args.end(), arguments.begin(), arguments.end());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // Both output files are truncated and read back only after the child has ended.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = spawn(args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waits without a limit for the client to end.
    waitpid(pid, &status, 0);
    return {exitStatusOf(status), readFile(out), readFile(err)};
}

}  // namespace tavi
