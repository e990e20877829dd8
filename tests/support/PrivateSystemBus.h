#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "support/TestFiles.h"

namespace tavi {

// A dbus-daemon of its own for a test, configured like Debian's system bus (anyone may
// connect; method calls and names are denied unless a policy allows them) with the backup
// service's shipped policy (packaging/com.ostrevane.Backup.Service.conf) included, plus any
// policy text the test adds. While it lives, DBUS_SYSTEM_BUS_ADDRESS and
// DBUS_SESSION_BUS_ADDRESS point at it; the earlier values come back when it goes.
//
// The socket's folder is open to every user, so clients run under other user ids
// (setpriv) reach it too.
class PrivateSystemBus {
  public:
    // `extraPolicy`: <policy> elements added after the shipped policy.
    explicit PrivateSystemBus(const std::string& extraPolicy = "");
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    const std::string& address() const { return address_; }

    // Ends the daemon as a stopped system bus: every connection to it is lost. With SIGKILL
    // it dies as in a crash, telling no one of the names that go with it.
    void stop(int signal = SIGTERM);
    // Stops it and starts a new daemon on the same socket, as a restarted system bus; the
    // environment then names the new one.
    void restart();

    // A policy that lets `user` call every method of the service, as group tavi's members
    // may call the ordinary ones: for tests of the service's own checks.
    static std::string policyLettingUserCallEverything(const std::string& user);

  private:
    void start();

    TemporaryFolder folder_;
    pid_t pid_ = -1;
    std::string address_;
    std::optional<std::string> previousSystem_;
    std::optional<std::string> previousSession_;
};

}  // namespace tavi
