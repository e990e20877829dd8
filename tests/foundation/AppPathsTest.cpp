/*
 * Tests the path helpers under a ScopedTaviRoot: each call roots its path at the root in effect at
 * that moment, creates the shared support folder and the private signatures folder on demand with
 * their modes, and returns an empty string after logging to stderr when a folder cannot be used.
 * Failures are not remembered, so a later call tries again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/AppPaths.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

TEST(AppPathsTest, PathsFollowTheRootOfEachCall) {
    ScopedTaviRoot first;
    EXPECT_EQ(rootedPath("/etc/tavi/deployment.conf"), first.path() + "/etc/tavi/deployment.conf");
    EXPECT_EQ(logFilePath(), first.path() + "/var/log/tavi/Tavi.log");
    std::string firstSupport = applicationSupportDirectory();
    {
        ScopedTaviRoot second;
        // An inner root takes over for its scope, and the outer one applies again once it ends.
        EXPECT_EQ(applicationSupportDirectory(), second.path() + "/var/lib/tavi");
    }
    EXPECT_EQ(applicationSupportDirectory(), firstSupport);
}

TEST(AppPathsTest, CreatesSharedAndPrivateFoldersWithTheirModes) {
    ScopedTaviRoot root;
    std::string support = applicationSupportDirectory();
    ASSERT_EQ(support, root / "var/lib/tavi");
    EXPECT_TRUE(fs::is_directory(support));
    // 02770 is setgid with read, write and search for owner and group, and nothing for others.
    EXPECT_EQ(modeOf(support), 02770u);

    std::string signatures = rdiffSignaturesDirectory();
    ASSERT_EQ(signatures, support + "/rdsigs");
    EXPECT_EQ(modeOf(signatures), 0700u);

    EXPECT_EQ(userInfoFile(), support + "/user.dat");
    // Only the path is given; the file itself is not created.
    EXPECT_FALSE(fs::exists(userInfoFile()));
}

TEST(AppPathsTest, ExistingFolderIsTakenAsItIs) {
    ScopedTaviRoot root;
    fs::create_directories(root / "var/lib/tavi");
    // A folder that already exists keeps its mode instead of being set to 02770.
    chmod((root / "var/lib/tavi").c_str(), 0755);
    EXPECT_EQ(applicationSupportDirectory(), root / "var/lib/tavi");
    EXPECT_EQ(modeOf(root / "var/lib/tavi"), 0755u);
}

TEST(AppPathsTest, RegularFileInTheWayIsLoggedAndRetriedOnTheNextCall) {
    ScopedTaviRoot root;
    fs::create_directories(root / "var/lib");
    std::ofstream(root / "var/lib/tavi") << "not a folder";

    testing::internal::CaptureStderr();
    EXPECT_EQ(applicationSupportDirectory(), "");
    EXPECT_EQ(rdiffSignaturesDirectory(), "");
    EXPECT_EQ(userInfoFile(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  root / "var/lib/tavi exists, but is not a directory"),
              std::string::npos);

    // Once the file is gone the same call creates the folder, so the earlier failure was not
    // cached.
    fs::remove(root / "var/lib/tavi");
    EXPECT_EQ(applicationSupportDirectory(), root / "var/lib/tavi");
    EXPECT_TRUE(fs::is_directory(root / "var/lib/tavi"));
}

TEST(AppPathsTest, SymbolicLinkIsNeitherFollowedNorTaken) {
    ScopedTaviRoot root;
    fs::create_directories(root / "elsewhere");
    chmod((root / "elsewhere").c_str(), 0755);
    fs::create_directories(root / "var/lib");
    fs::create_symlink(root / "elsewhere", root / "var/lib/tavi");

    testing::internal::CaptureStderr();
    EXPECT_EQ(applicationSupportDirectory(), "");
    testing::internal::GetCapturedStderr();
    // The link's target keeps its mode, so it was neither changed through the link nor taken as
    // the folder.
    EXPECT_EQ(modeOf(root / "elsewhere"), 0755u);

    // Same for the signatures folder inside a real support folder.
    fs::remove(root / "var/lib/tavi");
    ASSERT_EQ(applicationSupportDirectory(), root / "var/lib/tavi");
    fs::create_symlink(root / "elsewhere", root / "var/lib/tavi/rdsigs");
    testing::internal::CaptureStderr();
    EXPECT_EQ(rdiffSignaturesDirectory(), "");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(modeOf(root / "elsewhere"), 0755u);
}

TEST(AppPathsTest, FolderThatCannotBeMadeIsLogged) {
    ScopedTaviRoot root;
    // A file at var makes var/lib/tavi impossible to create, and the message names the full path.
    std::ofstream(root / "var") << "a file where a folder should be";

    testing::internal::CaptureStderr();
    EXPECT_EQ(applicationSupportDirectory(), "");
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("Could not create " + (root / "var/lib/tavi")),
        std::string::npos);
}

}  // namespace
}  // namespace tavi
