/*
 * Starts tavi-testserver as a child process with an account file, an empty control file and a
 * deployment file in the test folder, then learns its two ports from the first line it prints. The
 * constructor blocks until that line arrives or 20 seconds pass without output. Tests then steer
 * the server by rewriting the control file, by signals, and by curl calls to its HTTPS port. stop
 * ends it with SIGTERM and reaps it, and the destructor calls stop again, which does nothing once
 * pid_ is cleared.
 */
#include "testserver/TestServerProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "Digest.h"

extern char** environ;

namespace tavi::testing {

namespace {

// Reads one byte at a time, so nothing past the line feed is taken. It stops on a line feed, end
// of file, a read error or 20 s without data, and returns whatever it has gathered.
std::string readStartLine(int fd) {
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 20000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// std::stoi parses the digits right after the key and stops at the first other character, so
// "korvel-port=5000 vesk-port=5001" gives 5000 for "korvel-port=". A line without the key, such as
// one cut short by the timeout, throws.
uint16_t portAfter(const std::string& line, const std::string& key) {
    auto pos = line.find(key);
    if (pos == std::string::npos) throw std::runtime_error("no " + key + " in: " + line);
    return static_cast<uint16_t>(std::stoi(line.substr(pos + key.size())));
}

// Wraps text in single quotes and turns each quote inside it into '\'' (close, escaped quote,
// reopen), so "it's" becomes 'it'\''s'.
std::string quoteForShell(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

TestServerProcess::TestServerProcess(const std::vector<std::string>& extraArguments,
                                     int64_t quotaKiB) {
    // One account line holds the email, the SHA-1 of the password and the quota in KiB.
    std::ofstream(folder() / "accounts") << "# test account\n"
                                         << kEmail << " " << sha1Hex(kPassword) << " "
                                         << std::to_string(quotaKiB) << "\n";
    // Creates the control file empty, so the server finds it at start; setFaults rewrites it
    // later.
    std::ofstream(folder() / "control").flush();

    std::vector<std::string> args{TAVI_TESTSERVER_PROGRAM,
                                  "--store",
                                  (folder() / "store").string(),
                                  "--accounts",
                                  (folder() / "accounts").string(),
                                  "--control",
                                  (folder() / "control").string(),
                                  "--write-deployment",
                                  (folder() / "deployment.conf").string(),
                                  "--parent",
                                  std::to_string(getpid())};
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    // argv points into the strings held by args, which must stay alive until posix_spawn has run.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the child gets no copy of the
    // read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start tavi-testserver");
    // The parent closed its write end first, so the read sees end of file if the server exits
    // before printing its line.
    auto line = readStartLine(out[0]);
    ::close(out[0]);
    korvelPort_ = portAfter(line, "korvel-port=");
    veskPort_ = portAfter(line, "vesk-port=");
}

TestServerProcess::~TestServerProcess() {
    stop();
}

// Returns the server's exit code, or -1 when it is not running or was ended by a signal.
int TestServerProcess::stop() {
    if (pid_ < 0) return -1;
    // Resumed before it is told to end, never after: under the leak checker a SIGCONT that
    // reaches the exiting server cancels the stop its checker waits for, and it hangs.
    resume();
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Cleared so that a later stop, or the destructor, does nothing.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void TestServerProcess::pause() const {
    // SIGSTOP cannot be caught, so the server stays frozen until resume or stop sends SIGCONT.
    if (pid_ >= 0) ::kill(pid_, SIGSTOP);
}

void TestServerProcess::resume() const {
    if (pid_ >= 0) ::kill(pid_, SIGCONT);
}

void TestServerProcess::setFaults(const std::string& controlText) const {
    // std::ios::trunc replaces the whole file, so earlier faults do not linger.
    std::ofstream(folder() / "control", std::ios::trunc) << controlText;
}

std::string TestServerProcess::curl(const std::string& pathAndQuery, const std::string& password,
                                    const std::vector<std::string>& arguments) const {
    // --connect-to sends requests for kClientHost on port 443 to the local vesk port, so the
    // certificate is checked against caPath under the client host name. The user name is the SHA-1
    // of the email, and every piece is shell-quoted before popen runs it.
    std::string command = "curl -s --max-time 20 --cacert " + quoteForShell(caPath().string()) +
                          " --connect-to " + kClientHost +
                          ":443:127.0.0.1:" + std::to_string(veskPort_) + " -u " +
                          quoteForShell(sha1Hex(kEmail) + ":" + password);
    for (const auto& argument : arguments) command.append(" ").append(quoteForShell(argument));
    std::string url = std::string("https://") + kClientHost + "/" + pathAndQuery;
    command.append(" ").append(quoteForShell(url));
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    std::string output;
    std::array<char, 4096> buffer;
    size_t n;
    // Gathers all of curl's standard output until end of file; the response body is the only
    // result.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        output.append(buffer.data(), n);
    return output;
}

void TestServerProcess::registerMachine(int encryption) const {
    auto machine = std::string("machineid=") + kMachine + "&";
    // The two answers are discarded; any caller that needs them calls curl directly.
    curl("client/machine_get_info?" + machine + "alias=test&", kPassword, {"-H", "X-Multi-DC: 1"});
    curl("client/machine_set_encryption?" + machine + "encryption=" + std::to_string(encryption) +
             "&",
         kPassword, {"-H", "X-Multi-DC: 1"});
}

}  // namespace tavi::testing
