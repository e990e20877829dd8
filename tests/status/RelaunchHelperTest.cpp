/*
 * Tests RelaunchHelper::relaunchAfterExit, which starts a helper process that waits for a given
 * process to end and then runs a program. Here the program is a shell command that writes a marker
 * file. Each test forks a child that blocks in pause() to play the old process. It then reads the
 * helper's exit status and checks whether the marker appeared: after the old process is killed,
 * after the patience runs out while it lives, and when the old process was already reaped before
 * the call.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "status/RelaunchHelper.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

// A child that waits until the test ends it.
pid_t startWaitingChild() {
    pid_t child = fork();
    // In the child: pause() blocks until a signal arrives, and SIGTERM's default action ends the
    // process there, so _exit runs only if a handled signal wakes it.
    if (child == 0) {
        pause();
        _exit(0);
    }
    return child;
}

int exitStatusOf(pid_t process) {
    int status = 0;
    // Blocks until the process ends and reaps it; a process killed by a signal gives -1.
    waitpid(process, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RelaunchHelperTest : public testing::Test {
  protected:
    pid_t relaunch(pid_t process, double patience) {
        // With sh -c the first argument after the script becomes $0, so the marker path reaches
        // the script as $0.
        return RelaunchHelper::relaunchAfterExit(
            process, "/bin/sh", {"sh", "-c", "echo relaunched > \"$0\"", marker_.string()}, patience);
    }

    TemporaryFolder folder_;
    std::filesystem::path marker_ = folder_ / "marker";
};

TEST_F(RelaunchHelperTest, RunsTheProgramOnceTheProcessHasEnded) {
    pid_t old = startWaitingChild();
    pid_t helper = relaunch(old, 600);
    ASSERT_GT(helper, 0);
    // The helper waits: it has not ended while the old process lives.
    EXPECT_EQ(waitpid(helper, nullptr, WNOHANG), 0);
    EXPECT_FALSE(std::filesystem::exists(marker_));
    kill(old, SIGTERM);
    // Reaps the old process so it is fully gone before the helper's status is awaited.
    waitpid(old, nullptr, 0);
    EXPECT_EQ(exitStatusOf(helper), 0);
    EXPECT_EQ(readFile(marker_), "relaunched\n");
}

TEST_F(RelaunchHelperTest, GivesUpWhenTheProcessOutlivesThePatience) {
    pid_t old = startWaitingChild();
    // A patience of 0.05 runs out while the child still waits, far below the 600 used elsewhere.
    pid_t helper = relaunch(old, 0.05);
    ASSERT_GT(helper, 0);
    EXPECT_EQ(exitStatusOf(helper), RelaunchHelper::kGaveUp);
    EXPECT_FALSE(std::filesystem::exists(marker_));
    kill(old, SIGTERM);
    // Ends and reaps the child that the helper gave up on.
    waitpid(old, nullptr, 0);
}

TEST_F(RelaunchHelperTest, AProcessAlreadyGoneRelaunchesAtOnce) {
    pid_t old = startWaitingChild();
    // Killed and reaped first, so the pid names no process when the helper starts.
    kill(old, SIGKILL);
    waitpid(old, nullptr, 0);
    pid_t helper = relaunch(old, 600);
    ASSERT_GT(helper, 0);
    EXPECT_EQ(exitStatusOf(helper), 0);
    EXPECT_EQ(readFile(marker_), "relaunched\n");
}

}  // namespace
}  // namespace tavi
