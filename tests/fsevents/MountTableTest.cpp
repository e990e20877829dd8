#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/PathPrefix.h"
#include "platform/fsevents/MountTable.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

TEST(MountTableTest, ParsesMountInfoLines) {
    const auto mounts = MountTable::parse(
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        // Optional fields before the separator, an escaped space, a bind mount of a folder.
        "40 27 254:0 /srv/data /mnt/my\\040disk rw shared:1 master:2 - ext4 /dev/vda rw\n"
        "garbage\n"
        "x 27 0:5 / /bad rw - tmpfs tmpfs rw\n"
        "41 27 0:5 / /no-separator rw tmpfs tmpfs rw\n"
        "42 27 0:21 / /proc rw - proc proc rw");
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].id, 27);
    EXPECT_EQ(mounts[0].mountPoint, "/");
    EXPECT_EQ(mounts[0].type, "ext4");
    EXPECT_EQ(mounts[0].source, "/dev/vda");
    EXPECT_EQ(mounts[1].id, 40);
    EXPECT_EQ(mounts[1].root, "/srv/data");
    EXPECT_EQ(mounts[1].mountPoint, "/mnt/my disk");
    EXPECT_EQ(mounts[1].type, "ext4");
    EXPECT_EQ(mounts[2].type, "proc");
    EXPECT_TRUE(MountTable::isPseudoFileSystem("proc"));
    EXPECT_TRUE(MountTable::isPseudoFileSystem("cgroup2"));
    EXPECT_FALSE(MountTable::isPseudoFileSystem("ext4"));
    EXPECT_FALSE(MountTable::isPseudoFileSystem("tmpfs"));
}

// A folder named by its own path lies on the mount the table lists last above it; a path
// through a symbolic link names it otherwise than events through the mount would, and names
// no mount, as a path that is not there does.
TEST(MountTableTest, AFolderNamedByItsOwnPathTellsItsMount) {
    TemporaryFolder folder;
    const std::string real = folder / "real", link = folder / "link";
    std::filesystem::create_directories(real + "/below");
    std::filesystem::create_directory_symlink(real, link);
    std::stringstream text;
    text << std::ifstream("/proc/self/mountinfo").rdbuf();
    int expected = -1;
    for (const auto& mount : MountTable::parse(text.str())) {
        if (pathHasPrefix(real, mount.mountPoint)) expected = mount.id;
    }
    EXPECT_EQ(MountTable::mountOfFolder(real), expected);
    for (const std::string& path : {link, link + "/below", folder / "missing"}) {
        EXPECT_EQ(MountTable::mountOfFolder(path), std::nullopt) << path;
    }
}

}  // namespace
}  // namespace tavi
