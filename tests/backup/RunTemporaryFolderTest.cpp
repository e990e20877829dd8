/*
 * Checks RunTemporaryFolder, a run's private folder inside the configured temporary folder. make()
 * creates it closed to others, and createFile writes into it without following planted links.
 * removeFile and remove delete only what lies inside it. removeLeftover clears a folder that a
 * dead run left and refuses anything that does not look like one. The fixture points the temporary
 * folder at a fresh TemporaryFolder for each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "backup/RunTemporaryFolder.h"
#include "foundation/FileManagerAdditions.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

class RunTemporaryFolderTest : public ::testing::Test {
  protected:
    void SetUp() override { setTemporaryDirectory(shared_.path()); }
    // Passing nullopt keeps the override from outliving the test.
    void TearDown() override { setTemporaryDirectory(std::nullopt); }

    TemporaryFolder shared_;  // the configured temporary folder, which others use too
};

TEST_F(RunTemporaryFolderTest, APrivateFolderInsideTheTemporaryFolder) {
    auto folder = RunTemporaryFolder::make();
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(fs::path(folder->path()).parent_path(), fs::path(shared_.path()));
    EXPECT_EQ(modeOf(folder->path()), 0700u);

    // Two reservations with one prefix give two names, and each is already an empty 0600 file in
    // the run's folder.
    std::string first = folder->reserveName("qvr_");
    std::string second = folder->reserveName("qvr_");
    EXPECT_NE(first, second);
    for (const auto& name : {first, second}) {
        EXPECT_EQ(fs::path(name).parent_path(), fs::path(folder->path()));
        EXPECT_EQ(fs::file_size(name), 0u);
        EXPECT_EQ(modeOf(name), 0600u);
    }
}

TEST_F(RunTemporaryFolderTest, CreatingAFileReplacesWhatStoodThereWithoutFollowingIt) {
    auto folder = RunTemporaryFolder::make();
    ASSERT_NE(folder, nullptr);
    writeFile(shared_ / "outside", "keep");
    // A link to a file outside is planted at the name about to be created. createFile must replace
    // the link rather than write through it, and a name that climbs out with .. gives a negative
    // descriptor.
    fs::create_symlink(shared_ / "outside", folder->path() + "/simple.map");
    int fd = folder->createFile("simple.map", 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "map", 3), 3);
    close(fd);
    EXPECT_FALSE(fs::is_symlink(folder->path() + "/simple.map"));
    EXPECT_EQ(readFile(folder->path() + "/simple.map"), "map");
    EXPECT_EQ(readFile(shared_ / "outside"), "keep");
    EXPECT_LT(folder->createFile("../escape", 0600), 0);
}

// One file at a time, as each accepted batch's fragment files go.
TEST_F(RunTemporaryFolderTest, RemovingOneFileStaysInsideTheFolder) {
    auto folder = RunTemporaryFolder::make();
    ASSERT_NE(folder, nullptr);
    std::string name = folder->reserveName("qvr_");
    writeFile(shared_ / "outside", "keep");
    fs::create_symlink(shared_ / "outside", folder->path() + "/qvr_link_0");

    EXPECT_TRUE(folder->removeFile(name));
    EXPECT_FALSE(fs::exists(name));
    EXPECT_TRUE(folder->removeFile(name)) << "already gone";
    // The link itself is removed, and the file it names outside stays.
    EXPECT_TRUE(folder->removeFile(folder->path() + "/qvr_link_0"));
    EXPECT_EQ(readFile(shared_ / "outside"), "keep");
    // Paths that name a file outside, reach outside through .., or name the folder itself are
    // refused with false.
    for (const std::string& other : {shared_ / "outside",
                                     folder->path() + "/../outside", folder->path() + "/"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(folder->removeFile(other));
    }
    EXPECT_EQ(readFile(shared_ / "outside"), "keep");
}

// Clean-up removes the run's own folder, never what others keep beside it.
TEST_F(RunTemporaryFolderTest, RemovingTakesTheRunsFilesOnly) {
    writeFile(shared_ / "qvr_17", "another program's");
    writeFile(shared_ / "outside", "keep");
    auto folder = RunTemporaryFolder::make();
    ASSERT_NE(folder, nullptr);
    const std::string path = folder->path();
    folder->reserveName("qvr_");
    writeFile(path + "/sub/qvr_link_0", "x");
    fs::create_symlink(shared_ / "outside", path + "/qvr_link");
    fs::create_directory_symlink(shared_.path(), path + "/shared");

    // remove() takes the nested folder and both links along without following the links into
    // shared_. A second call on the removed folder still returns true.
    EXPECT_TRUE(folder->remove());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(readFile(shared_ / "qvr_17"), "another program's");
    EXPECT_EQ(readFile(shared_ / "outside"), "keep");
    EXPECT_TRUE(folder->remove());

    std::string second;
    {
        auto other = RunTemporaryFolder::make();
        second = other->path();
        other->reserveName("qvr_");
    }
    EXPECT_FALSE(fs::exists(second));
}

// So that a run killed at any instant leaves no folder that the next run does not know of.
TEST_F(RunTemporaryFolderTest, TheFolderIsRecordedBeforeItExists) {
    std::vector<std::string> recorded;
    bool existed = false;
    // The callback sees the path before the folder is created, and the last path it receives is
    // the folder's own.
    auto folder = RunTemporaryFolder::make([&](const std::string& path) {
        recorded.push_back(path);
        existed = existed || fs::exists(path);
    });
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(recorded.back(), folder->path());
    EXPECT_FALSE(existed);
}

// A run killed before its clean-up left its folder; the next run removes that one folder
// only, and only while it is what make() made.
TEST_F(RunTemporaryFolderTest, TheNextRunRemovesTheFolderADeadRunLeft) {
    TemporaryFolder elsewhere;
    struct Case {
        const char* what;
        std::string path;
        bool removed;
    };
    // Fills a folder as a run would, with a nested folder included, then sets the mode that each
    // case varies.
    auto runFolder = [](const std::string& path, fs::perms mode) {
        writeFile(path + "/qvr_3.0", "fragment");
        writeFile(path + "/sub/qvr_link_1", "x");
        fs::permissions(path, mode);
        return path;
    };
    // Only the first case passes every check: it comes from makePrivateTemporaryFolder and is
    // closed to others. Each other case differs in one way: mode 0777, a name that is not a run's,
    // or a parent outside the temporary folder.
    const Case cases[] = {
        {"left by a dead run", runFolder(makePrivateTemporaryFolder(), fs::perms::owner_all), true},
        {"open to others", runFolder(shared_ / "qvr_run_open", fs::perms::all), false},
        {"not named as a run's", runFolder(shared_ / "keep", fs::perms::owner_all), false},
        {"outside the temporary folder", runFolder(elsewhere / "qvr_run_abc", fs::perms::owner_all),
         false},
    };
    fs::create_directory_symlink(elsewhere / "qvr_run_abc", shared_ / "qvr_run_link");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunTemporaryFolder::removeLeftover(c.path);
        EXPECT_EQ(fs::exists(c.path), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(readFile(c.path + "/qvr_3.0"), "fragment");
        }
    }
    // A link named like a run's folder is left as a link, and the folder it points to keeps its
    // files.
    RunTemporaryFolder::removeLeftover(shared_ / "qvr_run_link");
    EXPECT_TRUE(fs::is_symlink(shared_ / "qvr_run_link"));
    EXPECT_EQ(readFile(elsewhere / "qvr_run_abc/qvr_3.0"), "fragment");
    // A run-named path that was never created is passed as well; the call only has to return.
    RunTemporaryFolder::removeLeftover(shared_ / "qvr_run_gone");
}

}  // namespace
}  // namespace tavi
