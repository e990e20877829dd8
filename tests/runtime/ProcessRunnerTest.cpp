/*
 * Checks ProcessRunner::run and startInNewSession against real programs under /bin and /usr/bin.
 * The tests cover exit statuses, arguments passed without a shell, capture of both output streams,
 * the descriptors and environment the child receives, and starting a program as its own session
 * leader. The descriptor and session checks read Linux's /proc.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/ProcessRunner.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

// Shell syntax reaches these tests only through an explicit /bin/sh -c.
ProcessResult shell(const std::string& script) {
    return ProcessRunner::run("/bin/sh", {"-c", script});
}

// A normal exit gives its status from 0 to 255. Death by a signal, a missing program, a relative
// path or an empty path each give -1.
TEST(ProcessRunnerTest, ReturnsExitStatusOrMinusOne) {
    const struct {
        std::string path;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"/bin/sh", {"-c", "exit 0"}, 0},
        {"/bin/sh", {"-c", "exit 3"}, 3},
        {"/bin/sh", {"-c", "exit 255"}, 255},
        {"/bin/sh", {"-c", "kill -9 $$"}, -1},
        {"/nonexistent/program", {}, -1},
        {"sh", {"-c", "exit 0"}, -1},  // not an absolute path: nothing is searched
        {"", {}, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessRunner::run(c.path, c.args).exitStatus, c.status)
            << c.path << " " << (c.args.empty() ? "" : c.args.back());
    }
}

TEST(ProcessRunnerTest, ArgumentsArriveVerbatimWithoutAShell) {
    // printf repeats its format for each argument, so each argument comes back bracketed exactly
    // as given: no splitting, no expansion, no quote removal, and an empty argument gives "[]".
    auto r = ProcessRunner::run("/usr/bin/printf",
                                {"[%s]", "a b", "x; touch /tmp/never", "$HOME", "'q'", ""});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, "[a b][x; touch /tmp/never][$HOME]['q'][]");
    EXPECT_EQ(r.errorOutput, "");
}

TEST(ProcessRunnerTest, CapturesLargeOutputOnBothStreams) {
    // Far more than a pipe holds, on both streams at once.
    auto r = shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo end");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output.size(), 3000004u);
    EXPECT_EQ(r.errorOutput.size(), 2000000u);
}

TEST(ProcessRunnerTest, ChildGetsNoOtherDescriptorsAndEmptyInput) {
    TemporaryFolder folder;
    const std::string path = folder / "inherited";
    // Without close-on-exec, only the runner itself can keep this descriptor out of the child.
    int leaked = open(path.c_str(), O_RDWR | O_CREAT, 0600);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    // ls lists the shell's own descriptors. cat reads standard input and ends at once only if that
    // input is empty, which the /dev/null check below confirms.
    auto r = shell("ls -l /proc/$$/fd; cat");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output.find(path), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("/dev/null"), std::string::npos) << r.output;
    close(leaked);
}

TEST(ProcessRunnerTest, AGivenEnvironmentReplacesOurs) {
    setenv("TAVI_PROCESS_RUNNER_TEST", "leaked", 1);
    // env prints exactly the given variables, in order, so the variable set just above must not
    // appear.
    auto r = ProcessRunner::run("/usr/bin/env", {}, {"A=1", "B=two words"});
    unsetenv("TAVI_PROCESS_RUNNER_TEST");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, "A=1\nB=two words\n");
}

TEST(ProcessRunnerTest, StartsAProgramInASessionOfItsOwn) {
    TemporaryFolder folder;
    const std::string report = folder / "report";
    setenv("TAVI_PROCESS_RUNNER_TEST", "leaked", 1);
    // Field 6 of /proc/$$/stat is the session id. The script writes it and then its environment to
    // the file named by $1; "sh" fills $0 and report fills $1.
    pid_t pid = ProcessRunner::startInNewSession(
        "/bin/sh", {"-c", "cut -d' ' -f6 /proc/$$/stat > \"$1\"; env >> \"$1\"; exit 4", "sh", report},
        {"PATH=/usr/bin:/bin", "ONLY=this"});
    unsetenv("TAVI_PROCESS_RUNNER_TEST");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 4);
    auto text = readFile(report);
    // A session id equal to the child's pid shows that the child leads a new session.
    EXPECT_EQ(std::stoi(text), pid) << "the session leader is the program itself";
    EXPECT_NE(text.find("\nONLY=this\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("TAVI_PROCESS_RUNNER_TEST"), std::string::npos) << text;
    // As with run, a relative path is refused with -1.
    EXPECT_EQ(ProcessRunner::startInNewSession("sh", {}, {}), -1);
}

}  // namespace
}  // namespace tavi
