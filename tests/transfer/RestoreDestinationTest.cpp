#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/TestFiles.h"
#include "transfer/RestoreDestination.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

const std::string kNul(1, '\0');

// Paths that name a place outside the root once the kernel reads them: each is refused before
// anything is made, and nothing appears beside the root.
TEST(RestoreDestinationTest, NamesHoldingANulByteAreRefusedAtEveryComponent) {
    TemporaryFolder folder;
    const std::string root = folder / "victim/out";
    fs::create_directories(root);
    struct Case {
        std::string root;
        std::string path;
    };
    const Case cases[] = {
        {root, root + "/.." + kNul + "x/escape"},
        {root, root + "/sub/.." + kNul + "/.." + kNul + "/escape"},
        {root, root + "/.." + kNul},
        {root, root + "/." + kNul + "./escape"},
        // A root cut short by its NUL would be the folder above.
        {folder / "victim" + kNul + "/out", folder / "victim" + kNul + "/out/escape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RestoreDestination destination(c.root);
        RestoreDestination::Failure failure;
        EXPECT_EQ(destination.createFile(c.path, failure), -1);
        EXPECT_EQ(failure, RestoreDestination::Failure::Folder);
        EXPECT_FALSE(destination.createLink(c.path, "/etc/passwd", failure));
        EXPECT_EQ(failure, RestoreDestination::Failure::Folder);
    }
    EXPECT_FALSE(fs::exists(folder / "victim/escape"));
    EXPECT_FALSE(fs::exists(folder / "escape"));
    EXPECT_TRUE(fs::is_empty(root));

    // A plain name below the root is still made.
    RestoreDestination destination(root);
    RestoreDestination::Failure failure;
    const int fd = destination.createFile(root + "/sub/file", failure);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(fs::is_regular_file(root + "/sub/file"));
}

}  // namespace
}  // namespace tavi
