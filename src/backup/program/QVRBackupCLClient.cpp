#include "QVRBackupCLClient.h"

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "backup/BackupCommandLine.h"
#include "backup/StatusView.h"
#include "backup/client/BackupServiceClient.h"
#include "platform/bus/BusNames.h"

namespace tavi {

namespace {

constexpr auto kStatusRefresh = std::chrono::microseconds(250000);

// Refusals and failures go to standard error, so a script reading standard output sees only
// what it asked for.
void refuse(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

// No service owns its name (or there is no system bus): what to do about it.
void reportNotRunning() {
    std::fprintf(stderr,
                 "Could not connect to %s: the backup service is not running.\n"
                 "Start it as root with \"systemctl start tavi-backup.service\" (where systemd "
                 "does not run, with \"start-stop-daemon --start --background --exec "
                 "/usr/lib/tavi/TaviBackup\" once the system bus runs); /var/log/tavi/Tavi.log "
                 "says why it stopped.\n",
                 kBackupServiceBusName);
}

// Turns off echo on a terminal for as long as it lives.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd), active_(isatty(fd) && tcgetattr(fd, &saved_) == 0) {
        if (!active_) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd_, TCSAFLUSH, &quiet);
    }
    ~EchoOff() {
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return active_; }

  private:
    int fd_;
    termios saved_{};
    bool active_;
};

// One line of standard input without its line end; nothing at the end of the input.
std::optional<std::string> readPassword() {
    EchoOff echoOff(STDIN_FILENO);
    if (echoOff.active()) std::fputs("Password: ", stderr);
    std::string line;
    bool read = static_cast<bool>(std::getline(std::cin, line));
    if (echoOff.active()) std::fputs("\n", stderr);
    if (!read) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// One line for a call that the bus's policy or the service refused: who may make it.
std::string refusal(const std::string& command) {
    const bool rootOnly = command == "auth" || command == "tempdir";
    return "TaviBackup " + command +
           (rootOnly ? " needs root" : " needs root or membership of group tavi");
}

}  // namespace

QVRBackupCLClient::QVRBackupCLClient() = default;
QVRBackupCLClient::~QVRBackupCLClient() = default;

int QVRBackupCLClient::runWithArgc(int argc, char** argv) {
    auto parsed = BackupCommandLine::parse(std::vector<std::string>(argv + 1, argv + argc));
    if (auto* refused = std::get_if<std::string>(&parsed)) {
        refuse(*refused);
        return 1;
    }
    BackupCommandLine::Command command = std::get<BackupCommandLine::Command>(parsed);
    // Read before the bus is reached, so a refused password needs no service.
    if (command.kind == BackupCommandLine::Kind::Auth && !command.password) {
        command.password = readPassword();
        if (auto refused = BackupCommandLine::passwordRefusal(command.password)) {
            refuse(*refused);
            return 1;
        }
    }
    if (!connect()) {
        reportNotRunning();
        return 1;
    }
    try {
        return perform(command);
    } catch (const QVRException& e) {
        refuse(e.name() == kAccessDeniedError ? refusal(argv[1])
                                              : std::string("Error: ") + e.what());
        return 1;
    }
}

bool QVRBackupCLClient::connect() {
    try {
        client_ = std::make_unique<BackupServiceClient>();
        if (!client_->serviceRunning()) client_.reset();
    } catch (const QVRException& e) {
        QVRLogDebug("%s", e.what());
        client_.reset();
    }
    return client_ != nullptr;
}

int QVRBackupCLClient::perform(const BackupCommandLine::Command& command) {
    switch (command.kind) {
        case BackupCommandLine::Kind::Start:
            return start();
        case BackupCommandLine::Kind::Cancel:
            return cancel();
        case BackupCommandLine::Kind::Auth:
            client_->setUsername(command.username);
            client_->setPassword(*command.password);
            return 0;
        case BackupCommandLine::Kind::Rescan:
            client_->triggerFullScan();
            return 0;
        case BackupCommandLine::Kind::TemporaryFolder:
            client_->setTemporaryDirectory(command.folder);
            return 0;
        case BackupCommandLine::Kind::Status:
            status();
    }
    return 1;
}

int QVRBackupCLClient::start() {
    QVRLog("Starting backup");
    std::optional<std::string> refused = client_->startBackupNamingRefusal();
    if (!refused) return 0;
    refuse(refused->empty() ? "Backup not started (already running?)"
                            : "Backup not started: " + *refused);
    return 1;
}

int QVRBackupCLClient::cancel() {
    QVRLog("Cancelling backup");
    if (client_->cancelBackup()) return 0;
    refuse("Backup not cancelled (not running?)");
    return 1;
}

void QVRBackupCLClient::status() {
    // On a terminal the display is redrawn in place; elsewhere (a pipe, a file) each new frame
    // is written once as plain lines.
    const bool terminal = isatty(STDOUT_FILENO);
    if (terminal) std::fputs(StatusView::prelude().c_str(), stdout);
    std::string shown;
    // Until interrupted; a service that goes away ends it with the reason (runWithArgc).
    while (true) {
        std::optional<BackupStatus> snapshot = client_->backupStatus();
        const std::string watchProblem = client_->watchProblem();
        std::string frame = terminal ? StatusView::refresh(snapshot, watchProblem)
                                     : StatusView::plain(snapshot, watchProblem);
        if (terminal || frame != shown) std::fputs(frame.c_str(), stdout);
        std::fflush(stdout);
        shown = std::move(frame);
        std::this_thread::sleep_for(kStatusRefresh);
    }
}

}  // namespace tavi
