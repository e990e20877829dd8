// File names chosen to turn a display against its reader, through the installed service: each
// reaches root's log and "TaviBackup status" as text, one line per event, with no control
// character left for a log reader or a terminal to obey.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "e2e/InstalledServiceFixture.h"
#include "foundation/QVRLog.h"
#include "foundation/StringAdditions.h"
#include "support/HostileNames.h"

extern "C" char** environ;

namespace tavi::test {
namespace {

// Big enough that each file is sent for about two seconds at the bandwidth cap, while the status
// client asks four times a second.
constexpr size_t kFileBytes = 256 * 1024;

// "TaviBackup status" writing into a pipe, as a script reading it would, or on a terminal (a
// pseudo-terminal that passes its bytes as they are), as a person would watch it: everything it
// wrote until stopped.
class StatusOutput {
  public:
    explicit StatusOutput(bool onTerminal) {
        int ends[2] = {-1, -1};
        if (onTerminal) {
            ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            EXPECT_TRUE(ends[0] >= 0 && grantpt(ends[0]) == 0 && unlockpt(ends[0]) == 0);
            ends[1] = open(ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios raw{};
            EXPECT_EQ(tcgetattr(ends[1], &raw), 0);
            cfmakeraw(&raw);
            EXPECT_EQ(tcsetattr(ends[1], TCSANOW, &raw), 0);
        } else {
            EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string program = BackupServiceProcess::programPath();
        char* argv[] = {program.data(), const_cast<char*>("status"), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        // A terminal's reader ends with EIO once the program has gone.
        reader_ = std::thread([this, fd = ends[0]] {
            char buffer[4096];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) output_.append(buffer, n);
            close(fd);
        });
    }
    ~StatusOutput() { stop(); }

    std::string stop() {
        if (reader_.joinable()) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            reader_.join();
        }
        return output_;
    }

  private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::string output_;
};

// The output without the codes the terminal display redraws itself with.
std::string withoutOwnCodes(std::string text) {
    for (const std::string_view code : {"\x1b" "7", "\x1b" "8", "\x1b[K", "\x1b[10A"}) {
        for (size_t at = text.find(code); at != std::string::npos; at = text.find(code, at)) {
            text.erase(at, code.size());
        }
    }
    return text;
}

// Whether a frame's sending line names the file shown so.
bool sendingLineShows(const std::string& output, const std::string& shown) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(" Sending   (") && line.ends_with("): " + shown)) return true;
    }
    return false;
}

class HostileNameTest : public InstalledServiceFixture {};

TEST_F(HostileNameTest, NamesReachTheLogAndTheStatusOutputAsOneLineOfText) {
    uint32_t seed = 0;
    for (const HostileName& hostile : hostileNames())
        write(hostile.name, randomBytes(kFileBytes, ++seed));
    StatusOutput piped(false);
    StatusOutput terminal(true);
    auto entry = backup();
    const std::string output = piped.stop();
    const std::string onTerminal = withoutOwnCodes(terminal.stop());
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->result(), 0u) << service_->log();

    const std::string log = readFile(root_ / "var/log/tavi/Tavi.log");
    EXPECT_TRUE(isValidUTF8(log));
    EXPECT_EQ(firstControlCharacter(log), std::string::npos) << log;
    // Every line is an event of its own, which starts with its stamp: none was forged.
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+\[\d+\] )");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    }
    for (const HostileName& hostile : hostileNames()) {
        SCOPED_TRACE(hostile.what);
        const std::string uploaded = "Uploaded " + QVRLogName(source_ + "/" + hostile.name) + "\n";
        EXPECT_EQ(occurrences(log, uploaded), 1u) << log;
        // Every byte of the name crosses the bus, so it shows as no other name does.
        const std::string shown = stringForShowingName(hostile.name);
        EXPECT_TRUE(sendingLineShows(output, shown)) << output;
        EXPECT_TRUE(sendingLineShows(onTerminal, shown)) << onTerminal;
    }
    // Each name is logged and shown in a form of its own.
    expectEachNameShownApart("log form", [&](const std::string& name) {
        return QVRLogName(source_ + "/" + name);
    });
    for (const std::string& text : {output, onTerminal}) {
        EXPECT_TRUE(isValidUTF8(text));
        EXPECT_EQ(firstControlCharacter(text), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tavi::test
