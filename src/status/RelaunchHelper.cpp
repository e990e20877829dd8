/*
 * Starts a program again after a given process ends, without the caller waiting. relaunchAfterExit
 * opens a pidfd on the process, builds the argument vector and forks; the child, in waitAndRun,
 * leaves the caller's session, waits on the pidfd up to the patience time and then replaces itself
 * with the program. The parent closes its copy of the pidfd and returns the child's id.
 */
#include "status/RelaunchHelper.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>

#include "foundation/QVRLog.h"

namespace tavi {

namespace {

int pidfdOpen(pid_t process) {
    // Called through syscall directly with no flags; returns -1 and sets errno on failure.
    return static_cast<int>(syscall(SYS_pidfd_open, process, 0));
}

// In the child: only calls that are safe after fork in a threaded program.
[[noreturn]] void waitAndRun(int pidfd, int timeoutMs, const char* path, char* const* argv) {
    // The child leaves the caller's session and process group, so ending those does not end it.
    setsid();
    if (pidfd >= 0) {
        struct pollfd watched = {pidfd, POLLIN, 0};
        int ready;
        do {
            // A pidfd becomes readable when its process ends; a negative timeout makes poll wait
            // without limit.
            ready = poll(&watched, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        // 0 means the time ran out with the process still there, below 0 a failed poll: either way
        // nothing is run.
        if (ready <= 0) _exit(RelaunchHelper::kGaveUp);
        // Closed before execv so the started program does not inherit it.
        close(pidfd);
    }
    execv(path, argv);
    _exit(RelaunchHelper::kGaveUp);
}

}  // namespace

pid_t RelaunchHelper::relaunchAfterExit(pid_t process, const std::string& path,
                                        const std::vector<std::string>& arguments,
                                        double patienceSeconds) {
    // Opened here, before the fork, so the process cannot end and its id be reused unseen.
    int pidfd = pidfdOpen(process);
    // ESRCH means the process is gone already; pidfd stays -1 and the child runs the program at
    // once.
    if (pidfd < 0 && errno != ESRCH) {
        QVRLogError("Could not watch process %d for the relaunch: errno %d", static_cast<int>(process),
                    errno);
        return -1;
    }
    std::vector<char*> argv;
    // Built before fork because the child may only use what is safe after fork; the pointers point
    // into arguments, which the child's copy of memory still holds.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // For example 600 s gives 600000 ms.
    const int timeoutMs = static_cast<int>(std::lround(patienceSeconds * 1000));
    pid_t helper = fork();
    if (helper == 0) waitAndRun(pidfd, timeoutMs, path.c_str(), argv.data());
    // Saved at once, before close can change errno.
    int forkErrno = errno;
    if (pidfd >= 0) close(pidfd);
    if (helper < 0) {
        QVRLogError("Could not start the relaunch helper: errno %d", forkErrno);
        return -1;
    }
    return helper;
}

}  // namespace tavi
