#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavi {

// The mounts of the calling process, as /proc/self/mountinfo lists them (parents before their
// children, a mount over another later in the list).
class MountTable {
  public:
    struct Mount {
        int id = 0;
        // The folder of the file system that the mount shows; "/" unless it is a bind mount of
        // a folder.
        std::string root;
        std::string mountPoint;
        std::string type;
        // What is mounted: a block device ("/dev/sda1"), a remote share, or a name of the
        // file system type for the kernel's own.
        std::string source;
    };

    // Lines that do not parse are left out.
    static std::vector<Mount> parse(std::string_view text);
    // Whether the file system type holds only the kernel's own objects (proc, sysfs, cgroup and
    // the like), never files anyone selects.
    static bool isPseudoFileSystem(std::string_view type);
    // The id of the mount the folder lies on, when `path` is the folder's own path (no
    // symbolic link on the way, nothing mounted over a part of it); nothing otherwise.
    static std::optional<int> mountOfFolder(const std::string& path);
};

}  // namespace tavi
