// A selected folder the installed service cannot look at when it starts: its full scan must not
// take the folder's files for deleted, nor the run for a success.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "e2e/InstalledServiceFixture.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;

class UnreadableFolderTest : public InstalledServiceFixture {};

// Two files backed up; with the service stopped, a link that loops put in place of the selected
// folder's parent, so that looking at the folder fails (ELOOP) as an I/O error or a stale mount
// would. The start's full scan cannot read it: the run records nothing deleted and fails naming
// the folder and the reason. With the parent back, the next start's run succeeds, removes
// nothing, and a restore of the newest backup equals the disk.
TEST_F(UnreadableFolderTest, AFolderTheStartsScanCannotReadIsNotRecordedDeleted) {
    write("a.txt", "first file\n");
    write("docs/b.txt", "second file\n");
    auto first = backup();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->result(), 0u) << service_->log();

    const std::string parent = fs::path(source_).parent_path();
    service_.reset();
    fs::rename(parent, parent + ".aside");
    fs::create_symlink(fs::path(parent).filename(), parent);
    startService();
    const size_t logged = service_->log().size();
    ASSERT_TRUE(backup());
    const std::string runLog = service_->log().substr(logged);
    EXPECT_NE(runLog.find("Could not read " + source_ + ": Too many levels of symbolic links"),
              std::string::npos)
        << runLog;
    EXPECT_FALSE(std::regex_search(runLog, std::regex("Removing [0-9]+ files"))) << runLog;

    service_.reset();
    fs::remove(parent);
    fs::rename(parent + ".aside", parent);
    startService();
    const size_t restarted = service_->log().size();
    auto third = backup();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->result(), 0u) << service_->log();
    const std::string lastLog = service_->log().substr(restarted);
    EXPECT_FALSE(std::regex_search(lastLog, std::regex("Removing [0-9]+ files"))) << lastLog;
    const std::optional<std::string> mismatch = restoreMismatch();
    EXPECT_FALSE(mismatch) << *mismatch;
}

}  // namespace
}  // namespace tavi::test
