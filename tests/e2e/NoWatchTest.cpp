// The installed service where neither fanotify nor inotify can be opened (a container whose
// root has used up fs.inotify.max_user_instances): nothing reports a change, so every run must
// look at everything, and the log and "TaviBackup status" say that it does not watch and why.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "InstalledServiceFixture.h"
#include "support/TestFiles.h"
#include "support/WatchesRefused.h"

extern char** environ;

namespace tavi::test {
namespace {

// What "TaviBackup status" writes into a file (as into a script's pipe) once it shows
// `expected`, or when the wait is over.
std::string statusOutputShowing(const std::string& expected, const std::string& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = BackupServiceProcess::programPath();
    char* argv[] = {program.data(), const_cast<char*>("status"), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    service_test::eventually([&] { return readFile(file).find(expected) != std::string::npos; });
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return readFile(file);
}

class NoWatchTest : public InstalledServiceFixture {};

TEST_F(NoWatchTest, EachRunFindsWhatChangedAfterTheStartAndTheServiceSaysWhyItDoesNotWatch) {
    write("inbox.mbox", randomBytes(4096, 1));
    write("notes.txt", "first");
    ASSERT_TRUE(withWatchesRefused(EMFILE, [&] { startService(); }));
    ASSERT_EQ(backup()->result(), 0u) << service_->log();

    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        write("notes.txt", "changed by run " + std::to_string(run));
        write("inbox.mbox", randomBytes(4096 + run, run + 1));
        EXPECT_EQ(backup()->result(), 0u) << service_->log();
        EXPECT_EQ(restoreMismatch(), std::nullopt) << service_->log();
    }

    const std::string log = service_->log();
    EXPECT_EQ(occurrences(log, "Not watching the file system (Could not open the file-system event "
                               "device: inotify cannot start: fs.inotify.max_user_instances"),
              4u)
        << log;
    const std::string shown = "Not watching for changes, each backup looks at every file: Could "
                              "not open the file-system event device: inotify cannot start: "
                              "fs.inotify.max_user_instances";
    const std::string status = statusOutputShowing(shown, root_ / "status.txt");
    EXPECT_NE(status.find("No Backup\n" + shown), std::string::npos) << status;
}

}  // namespace
}  // namespace tavi::test
