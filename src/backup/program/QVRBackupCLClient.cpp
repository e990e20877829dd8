#include "QVRBackupCLClient.h"

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "backup/StatusView.h"
#include "foundation/StringAdditions.h"
#include "platform/bus/BackupServiceClient.h"
#include "platform/bus/BusNames.h"

namespace tavi {

namespace {

constexpr char kPasswordFromInput[] = "-";
constexpr auto kStatusRefresh = std::chrono::microseconds(250000);

void printLine(const char* text) {
    std::printf("%s\n", text);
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

bool argumentsAreUTF8(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!isValidUTF8(argv[i])) return false;
    }
    return true;
}

}  // namespace

QVRBackupCLClient::QVRBackupCLClient() = default;
QVRBackupCLClient::~QVRBackupCLClient() = default;

int QVRBackupCLClient::runWithArgc(int argc, char** argv) {
    if (!argumentsAreUTF8(argc, argv)) {
        printLine("Arguments must be UTF-8 text");
        return 1;
    }
    std::string command = argv[1];
    try {
        client_ = std::make_unique<BackupServiceClient>();
        if (!client_->serviceRunning()) client_.reset();
    } catch (const QVRException& e) {
        QVRLogDebug("%s", e.what());
        client_.reset();
    }
    if (!client_) {
        std::printf("Could not connect to %s\n", kBackupServiceBusName);
        return 1;
    }
    try {
        return perform(command, argc, argv);
    } catch (const QVRException& e) {
        if (e.name() == kAccessDeniedError) {
            printLine(refusal(command).c_str());
        } else {
            std::printf("Error: %s\n", e.what());
        }
        return 1;
    }
}

int QVRBackupCLClient::perform(const std::string& command, int argc, char** argv) {
    if (command == "start") return start();
    if (command == "cancel") return cancel();
    if (command == "auth") return auth(argc, argv);
    if (command == "rescan") {
        client_->triggerFullScan();
        return 0;
    }
    if (command == "tempdir") return tempdir(argc, argv);
    if (command == "status") status();
    printLine("Commands: start|cancel|auth|rescan|status|tempdir");
    return 1;
}

int QVRBackupCLClient::start() {
    QVRLog("Starting backup");
    if (client_->startBackup()) return 0;
    printLine("Backup not started (already running?)");
    return 1;
}

int QVRBackupCLClient::cancel() {
    QVRLog("Cancelling backup");
    if (client_->cancelBackup()) return 0;
    printLine("Backup not cancelled (not running?)");
    return 1;
}

int QVRBackupCLClient::auth(int argc, char** argv) {
    if (argc != 4) {
        printLine("Usage: auth <username> <password>");
        return 1;
    }
    std::optional<std::string> password = argv[3];
    if (*password == kPasswordFromInput) password = readPassword();
    if (!password || !isValidUTF8(*password)) {
        printLine("No password read");
        return 1;
    }
    client_->setUsername(argv[2]);
    client_->setPassword(*password);
    return 0;
}

int QVRBackupCLClient::tempdir(int argc, char** argv) {
    if (argc != 3) {
        printLine("Usage: tempdir <newdir|'default'>");
        return 1;
    }
    std::string folder = argv[2];
    client_->setTemporaryDirectory(folder == "default" ? std::nullopt : std::optional(folder));
    return 0;
}

void QVRBackupCLClient::status() {
    std::fputs(StatusView::prelude().c_str(), stdout);
    // Until interrupted; a service that goes away ends it with the reason (runWithArgc).
    while (true) {
        std::fputs(StatusView::refresh(client_->backupStatus()).c_str(), stdout);
        std::fflush(stdout);
        std::this_thread::sleep_for(kStatusRefresh);
    }
}

}  // namespace tavi
