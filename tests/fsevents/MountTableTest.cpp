#include <gtest/gtest.h>

#include "platform/fsevents/MountTable.h"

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

}  // namespace
}  // namespace tavi
