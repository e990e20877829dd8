/*
 * Tests two pieces of the temporary-folder handling: temporaryFolderProblem, which returns nullopt
 * for a folder it accepts or a message naming what is wrong, and applyTemporaryFolderSetting,
 * which makes temporaryDirectory() follow the stored setting only while that setting passes the
 * check. Each test builds its folders under its own TemporaryFolder with the modes it needs, so
 * every case starts from a known owner and permission set. The last test keeps the check and the
 * setting in step by calling applyTemporaryFolderSetting again after each change.
 */
#include "backup/TemporaryFolderCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/FileManagerAdditions.h"
#include "model/Configuration.h"
#include "model/SettingsKeys.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

// A uid other than root's to give folders away to; chown needs root.
constexpr uid_t kOtherUser = 65534;

class TemporaryFolderCheckTest : public testing::Test {
  protected:
    // chmod runs after creation because create_directories applies the umask. Only the last
    // component gets the mode; any created parents keep the default.
    std::string folder(const std::string& relative, mode_t mode = 0700) {
        std::string path = folder_ / relative;
        fs::create_directories(path);
        chmod(path.c_str(), mode);
        return path;
    }

    TemporaryFolder folder_;
};

TEST_F(TemporaryFolderCheckTest, OnlyFoldersNoOtherUserCanRedirectAreTaken) {
    std::string safe = folder("safe");
    // World-writable but sticky: other users can add entries but cannot rename or remove this
    // user's entries, so it is accepted.
    std::string sticky = folder("sticky", 01777);
    std::string shared = folder("shared", 0770);
    // The inner folder itself is 0700, but its parent "open" becomes 0777 without the sticky bit,
    // so another user could replace it; it must be refused.
    std::string underShared = folder("open/inner");
    chmod((folder_ / "open").c_str(), 0777);
    fs::create_directory_symlink(safe, folder_ / "link");
    // "linked" points at the test folder, so "linked/safe" reaches a good folder through a
    // symbolic link in a middle component.
    fs::create_directory_symlink(folder_.path(), folder_ / "linked");
    writeFile(folder_ / "file", "");

    struct Case {
        std::string path;
        const char* problem;  // nullptr: taken
    };
    // A trailing slash is accepted, and an empty string counts as not absolute. "safe/../safe" is
    // refused for its ".." even though it names the same folder as "safe".
    const std::vector<Case> cases{
        {safe, nullptr},
        {safe + "/", nullptr},
        {sticky, nullptr},
        {"relative/folder", "not absolute"},
        {"", "not absolute"},
        {folder_ / "missing", "does not exist"},
        {folder_ / "file", "is not a folder"},
        {folder_ / "link", "is a symbolic link"},
        {folder_ / "linked/safe", "is a symbolic link"},
        {shared, "is writable by other users"},
        {underShared, "is writable by other users"},
        {safe + "/../safe", "\"..\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto problem = temporaryFolderProblem(c.path);
        // A nullptr problem means the path must be accepted; otherwise the returned message must
        // contain the fragment.
        if (!c.problem) {
            EXPECT_EQ(problem, std::nullopt);
        } else {
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        }
    }
}

TEST_F(TemporaryFolderCheckTest, AFolderOfAnotherUserIsRefusedAndSoIsWhatLiesBelowIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
    std::string foreign = folder("foreign");
    std::string below = folder("foreign/below");
    ASSERT_EQ(chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
    // "below" is still owned by the test user, but it sits under a folder another user owns and
    // could rearrange, so it is refused too.
    for (const std::string& path : {foreign, below}) {
        auto problem = temporaryFolderProblem(path);
        ASSERT_TRUE(problem) << path;
        EXPECT_NE(problem->find("belongs to another user"), std::string::npos) << *problem;
    }
}

TEST_F(TemporaryFolderCheckTest, TheRunUsesTheStoredFolderOnlyWhileItPassesTheCheck) {
    // Gives the test its own settings store, so the stored folder does not reach other tests.
    ScopedTaviRoot root;
    auto config = Configuration::configuration();
    std::string chosen = folder("chosen");
    config->setSetting(SQLiteValue(chosen), QVRTemporaryFilesDirectoryKey);
    // Each call checks the stored folder again; nothing is remembered from the previous call.
    applyTemporaryFolderSetting(*config);
    EXPECT_EQ(temporaryDirectory(), chosen);

    // Made unsafe after it was stored.
    chmod(chosen.c_str(), 0777);
    // A folder that has become 0777 fails the check, so the run falls back to a different
    // temporary directory.
    applyTemporaryFolderSetting(*config);
    EXPECT_NE(temporaryDirectory(), chosen);

    // An empty value clears the setting, which also leaves the run on a directory other than the
    // chosen one.
    config->setSetting(SQLiteValue(), QVRTemporaryFilesDirectoryKey);
    applyTemporaryFolderSetting(*config);
    EXPECT_NE(temporaryDirectory(), chosen);
}

}  // namespace
}  // namespace tavi
