#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "desktop/DesktopTestSupport.h"

namespace tavi {

// A dbus-daemon of its own for the life of the object, made the session bus (or, with
// system = true, the system bus) of this process; the previous address comes back after.
class PrivateBus {
  public:
    explicit PrivateBus(bool system = false)
        : variable_(system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS") {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            // It warns that it cannot raise its descriptor limit when not run as root.
            freopen("/dev/null", "w", stderr);
            close(out[0]);
            close(out[1]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                   "--print-address=1", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* in = fdopen(out[0], "r");
        char line[512] = {};
        bool read = fgets(line, sizeof line, in) != nullptr;
        fclose(in);
        if (!read) throw std::runtime_error("dbus-daemon did not start");
        std::string address(line);
        while (!address.empty() && address.back() == '\n') address.pop_back();
        address_ = std::make_unique<ScopedEnvironment>(variable_, address);
    }
    ~PrivateBus() { stop(); }

    // Ends the daemon: every connection to it is lost.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

  private:
    const char* variable_;
    pid_t pid_;
    std::unique_ptr<ScopedEnvironment> address_;
};

}  // namespace tavi
