/*
 * Runs a program by absolute path through posix_spawn and either waits for it, capturing its
 * standard output and error, or starts it in its own session and returns its pid at once. For a
 * captured run, runWithEnvironment opens two close-on-exec pipes, builds a null-terminated argv
 * with pointersTo, and lets SpawnSetup describe the child's descriptors and signal state. After
 * spawning, the parent closes its write ends, collect drains both pipes until end of file, and
 * waitForExit reaps the child. The order matters: reaping comes only after collect has seen both
 * pipes close.
 */
#include "runtime/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tavi {

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        // Close-on-exec keeps these ends out of any other child; the child's copies made by dup2
        // onto 1 and 2 do not carry the flag, so they survive the exec.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() { closeFd(read); }
    void closeWrite() { closeFd(write); }
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The child starts with a clean signal state: dispositions that this process
// ignores (SIGPIPE in a network service) and blocked signals are not passed on.
class SpawnSetup {
  public:
    // Standard output and error go to the pipes when given, else stay this process's.
    SpawnSetup(const Pipe* out, const Pipe* err, bool newSession) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        if (out) posix_spawn_file_actions_adddup2(&actions_, out->write, 1);
        if (err) posix_spawn_file_actions_adddup2(&actions_, err->write, 2);
        // Closes every descriptor from 3 upward in the child, so only standard input, output and
        // error reach it.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        posix_spawnattr_init(&attr_);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (newSession) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attr_, flags);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// Reads both pipes together until both close, so a child that fills one
// while we wait on the other cannot stall.
void collect(Pipe& out, Pipe& err, std::string& output, std::string& errorOutput) {
    char buffer[65536];
    while (out.read >= 0 || err.read >= 0) {
        // A pipe already closed holds -1 here, and poll skips a negative descriptor, so the loop
        // keeps polling only the one still open.
        pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        Pipe* pipes[2] = {&out, &err};
        std::string* sinks[2] = {&output, &errorOutput};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                pipes[i]->closeRead();
            }
        }
    }
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Only a normal exit yields a status; a child ended by a signal gives -1, as does a failed
    // waitpid.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Puts first, when given, ahead of texts and adds the terminating nullptr. For example, "/bin/ls"
// with {"-l"} gives {"/bin/ls", "-l", nullptr}. The pointers stay valid only while the strings
// live, and the cast suits posix_spawn's char* const* parameters.
std::vector<char*> pointersTo(const std::vector<std::string>& texts, const std::string* first) {
    std::vector<char*> pointers;
    if (first) pointers.push_back(const_cast<char*>(first->c_str()));
    for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

ProcessResult runWithEnvironment(const std::string& absolutePath,
                                 const std::vector<std::string>& arguments,
                                 char* const* environment) {
    ProcessResult result{-1, "", ""};
    // An empty or relative path is refused before anything is opened, returning -1 and empty
    // output.
    if (absolutePath.empty() || absolutePath.front() != '/') return result;
    Pipe out, err;
    if (!out.open() || !err.open()) return result;

    auto argv = pointersTo(arguments, &absolutePath);
    pid_t pid;
    int rc;
    {
        SpawnSetup setup(&out, &err, false);
        rc = posix_spawn(&pid, absolutePath.c_str(), setup.actions(), setup.attr(), argv.data(),
                         environment);
    }
    // The parent must drop its write ends, or a pipe would never reach end of file and collect
    // would wait forever.
    out.closeWrite();
    err.closeWrite();
    // On a failed spawn, the Pipe destructors close the read ends.
    if (rc != 0) return result;

    collect(out, err, result.output, result.errorOutput);
    result.exitStatus = waitForExit(pid);
    return result;
}

}  // namespace

ProcessResult ProcessRunner::run(const std::string& absolutePath,
                                 const std::vector<std::string>& arguments) {
    return runWithEnvironment(absolutePath, arguments, environ);
}

ProcessResult ProcessRunner::run(const std::string& absolutePath,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment) {
    // The temporary vector lives until the end of this full expression, so its pointers outlast
    // the spawn.
    return runWithEnvironment(absolutePath, arguments, pointersTo(environment, nullptr).data());
}

pid_t ProcessRunner::startInNewSession(const std::string& absolutePath,
                                       const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment) {
    if (absolutePath.empty() || absolutePath.front() != '/') return -1;
    auto argv = pointersTo(arguments, &absolutePath);
    auto envp = pointersTo(environment, nullptr);
    pid_t pid;
    // No pipes are given, so the child writes to this process's standard output and error; true
    // adds POSIX_SPAWN_SETSID.
    SpawnSetup setup(nullptr, nullptr, true);
    int rc = posix_spawn(&pid, absolutePath.c_str(), setup.actions(), setup.attr(), argv.data(),
                         envp.data());
    return rc == 0 ? pid : -1;
}

}  // namespace tavi
