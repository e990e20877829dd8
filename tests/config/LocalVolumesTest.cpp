/*
 * Checks how LocalVolumes::fromMounts turns mount-table rows into named volumes, and that the root
 * is listed even when the table is empty. A helper builds the rows. Each test passes a predicate
 * that fromMounts consults per candidate mount point, and the first test also records which points
 * it was asked about.
 */
#include "config/LocalVolumes.h"

#include <gtest/gtest.h>

namespace tavi {
namespace {

// Every row gets "/" as its second field, so only id, mount point, type and source vary between
// cases.
MountTable::Mount mount(int id, const std::string& point, const std::string& type,
                        const std::string& source) {
    return {id, "/", point, type, source};
}

// The expected list shows the overlay root renamed "Computer" and put first. It drops the proc,
// nfs4 and cgroup2 rows, keeps one "/home" row for the two mounts, and numbers the second "usb" as
// "usb 2".
TEST(LocalVolumesTest, ListsLocalBlockDevicesByMountPointWithTheRootFirst) {
    const std::vector<MountTable::Mount> mounts = {
        mount(20, "/home", "ext4", "/dev/sda2"),
        mount(21, "/", "overlay", "overlay"),
        mount(22, "/proc", "proc", "proc"),
        mount(23, "/mnt/share", "nfs4", "server:/export"),
        mount(24, "/media/ann/usb", "vfat", "/dev/sdb1"),
        // Mounted over the first: one row, the later mount's.
        mount(25, "/home", "ext4", "/dev/sdc1"),
        mount(26, "/srv/usb", "ext4", "/dev/sdd1"),
        mount(27, "/sys/fs/cgroup", "cgroup2", "/dev/cgroup"),
        mount(28, "/mnt/gone", "ext4", "/dev/sde1"),
    };
    std::vector<std::string> examined;
    // The predicate records each point it is given and refuses only "/mnt/gone", so that mount is
    // examined but left out of the list.
    const auto volumes = LocalVolumes::fromMounts(mounts, [&](const std::string& point) {
        examined.push_back(point);
        return point != "/mnt/gone";
    });
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& volume : volumes) listed.emplace_back(volume.name, volume.path);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"Computer", "/"},
                          {"home", "/home"},
                          {"usb", "/media/ann/usb"},
                          {"usb 2", "/srv/usb"}}));
    // The examined order follows the mount table. "/" is never passed to the predicate, "/home" is
    // passed once despite two mounts, and the proc, nfs4 and cgroup2 rows are not passed at all.
    EXPECT_EQ(examined, (std::vector<std::string>{"/home", "/media/ann/usb", "/srv/usb",
                                                  "/mnt/gone"}));
}

TEST(LocalVolumesTest, RootIsListedEvenWithoutAMountTable) {
    // With no mounts and a predicate that accepts everything, the result is exactly one volume at
    // "/".
    const auto volumes = LocalVolumes::fromMounts({}, [](const std::string&) { return true; });
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].path, "/");
}

}  // namespace
}  // namespace tavi
