/*
 * Starts the installer and waits for it to end, unless the caller asks to stop first. runAndWait
 * checks whether systemd is the init system. If it is, it starts systemd-run with the arguments
 * from systemdRunArguments; if not, it runs the installer directly, in a new session. Either way
 * the pid goes to waitUnlessStopped, which polls a pidfd for the child together with an eventfd
 * that a stop callback writes to. reap then turns the child's end into its exit code. The result
 * is nullopt when nothing could start, when the child did not exit normally, or when a stop came
 * first.
 */
#include "backup/SystemdRunLauncher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "foundation/QVRLog.h"
#include "runtime/ProcessRunner.h"

namespace tavi {

namespace {

// systemd-run's own environment: it needs nothing of ours.
const std::vector<std::string> kToolEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "LC_ALL=C"};

// Owns one file descriptor and closes it on destruction. A negative value means no descriptor, so
// a failed open can be wrapped without checking first. Copying is deleted, so a descriptor is
// never closed twice.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// waitpid is retried when a signal interrupts it (EINTR). Any other failure, or a child ended by a
// signal, gives nullopt.
std::optional<int> reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

// Waits for the child or for a stop request, whichever comes first. After a stop the child
// is left running and unreaped: it belongs to the installation now, not to this process.
std::optional<int> waitUnlessStopped(pid_t pid, std::stop_token stop) {
    // A pidfd turns readable once the process exits, which lets the child be polled alongside the
    // stop eventfd.
    Descriptor child(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    Descriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // If either descriptor cannot be made, this falls back to a blocking reap that ignores stop
    // requests.
    if (child.get() < 0 || wake.get() < 0) return reap(pid);
    // If a stop was already requested, the callback runs right away. onStop is declared after
    // wake, so it is destroyed first and never writes to a closed descriptor.
    std::stop_callback onStop(stop, [&wake] {
        uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    });
    pollfd fds[2] = {{child.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // The eventfd is never read, so after a stop, poll keeps returning at once; the loop condition
    // is what ends the wait. A child's exit reported in the same poll as the stop wins, because of
    // the return inside the loop.
    while (!stop.stop_requested()) {
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR) return reap(pid);
        if (ready > 0 && (fds[0].revents & POLLIN)) return reap(pid);
    }
    return std::nullopt;
}

}  // namespace

SystemdRunLauncher::SystemdRunLauncher() : SystemdRunLauncher(Tools{}) {}

SystemdRunLauncher::SystemdRunLauncher(Tools tools) : tools_(std::move(tools)) {}

std::vector<std::string> SystemdRunLauncher::systemdRunArguments(
    const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    // --wait keeps systemd-run running until the unit ends, --collect unloads the unit even after
    // a failure, and --no-ask-password keeps it from prompting.
    std::vector<std::string> command = {std::string("--unit=") + kUnitName,
                                        "--description=Tavi update",
                                        "--service-type=exec",
                                        "--wait",
                                        "--collect",
                                        "--quiet",
                                        "--no-ask-password"};
    // systemd-run itself runs with kToolEnvironment, so the installer's environment is passed as
    // unit settings instead; for example, "A=1" becomes "--setenv=A=1".
    for (const auto& entry : environment) command.push_back("--setenv=" + entry);
    // "--" ends systemd-run's own options, so an installer argument that starts with "-" is passed
    // to the installer unchanged.
    command.push_back("--");
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

std::optional<int> SystemdRunLauncher::runAndWait(const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& environment,
                                                  std::stop_token stop) {
    // An empty argument list starts nothing.
    if (arguments.empty()) return std::nullopt;
    struct stat info {};
    // lstat means a symbolic link at the runtime folder's path does not count as systemd being
    // present.
    bool systemd = lstat(tools_.systemdRuntimeFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    pid_t pid =
        systemd ? ProcessRunner::startInNewSession(
                      tools_.systemdRun, systemdRunArguments(arguments, environment), kToolEnvironment)
                : ProcessRunner::startInNewSession(
                      arguments.front(), {arguments.begin() + 1, arguments.end()}, environment);
    // A negative pid means nothing was started, so there is no child to wait for.
    if (pid < 0) {
        QVRLogError("Could not start %s", systemd ? tools_.systemdRun.c_str()
                                                  : arguments.front().c_str());
        return std::nullopt;
    }
    return waitUnlessStopped(pid, stop);
}

}  // namespace tavi
