/*
 * Runs a private dbus-daemon for a test. The constructor writes a bus configuration into a
 * temporary folder and then calls start. start spawns the daemon with that file, reads the address
 * the daemon prints on a pipe, and points both bus address variables at it. The constructor
 * records the earlier values of those variables before start overwrites them, and the destructor
 * puts them back before stopping the daemon. pid_ is -1 whenever no daemon is known to run, so
 * stop returns at once on a second call and restart is simply stop followed by start.
 */
#include "support/PrivateSystemBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

// Declared here so posix_spawn can hand the daemon this process's current environment, including
// any variables the test has set.
extern char** environ;

namespace tavi {

namespace {

// Answers an empty optional, not an empty string, when the variable is unset, so
// restoreEnvironment can tell "unset" apart from "set to nothing".
std::optional<std::string> environmentValue(const char* name) {
    const char* value = getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restoreEnvironment(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// Builds the whole bus.conf. The socket path goes into the listen element, and extraPolicy is
// pasted as given after the included service policy, just before the closing tag.
// TAVI_PACKAGING_DIR is joined to the neighbouring raw literals at compile time, so it must expand
// to a string literal.
std::string configuration(const std::string& socket, const std::string& extraPolicy) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=)" +
           socket + R"(</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <include>)" TAVI_PACKAGING_DIR R"(/com.ostrevane.Backup.Service.conf</include>
)" + extraPolicy +
           "\n</busconfig>\n";
}

// The first line the daemon prints: its address.
std::string readAddress(int fd) {
    std::string line;
    char c;
    // Reads one byte at a time until a newline, end of file, a read error, or 20 seconds without
    // input. A daemon that exits or hangs before printing therefore yields an empty or partial
    // line, not a blocked test.
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 20000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

}  // namespace

// Both previous values are captured in the initializer list, before start overwrites the
// variables.
PrivateSystemBus::PrivateSystemBus(const std::string& extraPolicy)
    : previousSystem_(environmentValue("DBUS_SYSTEM_BUS_ADDRESS")),
      previousSession_(environmentValue("DBUS_SESSION_BUS_ADDRESS")) {
    // mkdtemp makes the folder 0700. Opening it to 0755 lets clients running under other user ids
    // reach bus.socket inside it.
    chmod(folder_.path().c_str(), 0755);
    writeFile(folder_ / "bus.conf", configuration(folder_ / "bus.socket", extraPolicy));
    start();
}

PrivateSystemBus::~PrivateSystemBus() {
    restoreEnvironment("DBUS_SYSTEM_BUS_ADDRESS", previousSystem_);
    restoreEnvironment("DBUS_SESSION_BUS_ADDRESS", previousSession_);
    stop();
}

void PrivateSystemBus::restart() {
    stop();
    start();
}

void PrivateSystemBus::start() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    // --print-address=1 makes the daemon write its address to descriptor 1, which the file actions
    // below map onto the pipe's write end.
    std::vector<std::string> args{"/usr/bin/dbus-daemon", "--config-file=" + folder_ / "bus.conf",
                                  "--nofork", "--nosyslog", "--print-address=1"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The daemon's complaints (fd limits and the like) stay out of the test's output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start dbus-daemon");
    }
    address_ = readAddress(out[0]);
    ::close(out[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
    // Both variables name the same daemon, so clients that look for either bus reach it.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

// Sends the signal and then reaps the daemon before pid_ is cleared, so no zombie is left and a
// second call does nothing.
void PrivateSystemBus::stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Returns one <policy> element meant for the constructor's extraPolicy. The user name is inserted
// into the attribute exactly as given.
std::string PrivateSystemBus::policyLettingUserCallEverything(const std::string& user) {
    return "<policy user=\"" + user +
           "\"><allow send_destination=\"com.ostrevane.Backup.Service\" "
           "send_interface=\"com.ostrevane.Backup.Service\"/></policy>";
}

}  // namespace tavi
