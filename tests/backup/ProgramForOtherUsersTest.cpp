// The build's TaviBackup run as another user from a tree in a closed folder, as a clone in
// root's home is: through a copy that user reaches, libshard beside it where RUNPATH says.

#include "support/ProgramForOtherUsers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/BackupServiceProcess.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

constexpr uid_t kOtherUser = 65534;  // "nobody"

TEST(ProgramForOtherUsersTest, AProgramInAClosedFolderRunsAsAnotherUserThroughItsCopy) {
    if (geteuid() != 0) GTEST_SKIP() << "running a program as another user needs root";
    // mkdtemp's folder is closed to others (0700); the build is reached through it by a link.
    TemporaryFolder closed;
    std::filesystem::create_directory_symlink(
        std::filesystem::path(TAVI_BACKUP_PROGRAM).parent_path(), closed / "build");
    const std::string program = closed / "build/TaviBackup";
    ASSERT_FALSE(ProgramForOtherUsers::reachable(program, S_IXOTH));

    std::string why;
    const std::optional<std::string> copy = ProgramForOtherUsers::path(program, why);
    if (!copy) GTEST_SKIP() << why;
    EXPECT_NE(*copy, program);
    EXPECT_FALSE(ProgramForOtherUsers::originFolders(program).empty())
        << "the build's TaviBackup finds libshard through $ORIGIN";

    BackupServiceProcess::setProgramPath(program);
    // No service answers it, but it ran: its own refusal, not the loader's 127.
    const ProgramRun run = BackupServiceProcess::runClient({"cancel"}, {kOtherUser, std::nullopt});
    BackupServiceProcess::setProgramPath("");
    EXPECT_EQ(run.exitStatus, 1) << run.errorOutput;
    EXPECT_EQ(run.errorOutput.find("error while loading shared libraries"), std::string::npos)
        << run.errorOutput;
}

}  // namespace
}  // namespace tavi
