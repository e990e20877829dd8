#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/fsevents/MountTable.h"

namespace tavi {

// The volumes the backup-selection window lists in its first column: the file systems on local
// block devices from the mount table, keyed by mount point (a mount over another replaces it),
// the root file system first and always. Pseudo and network file systems, and mounts that cannot
// be examined, are left out with a log line. Any thread.
class LocalVolumes {
  public:
    struct Volume {
        // Unique among the volumes: the mount point's last component ("Computer" for "/").
        std::string name;
        std::string path;
    };
    static constexpr char kRootName[] = "Computer";

    // Whether a mount point can be examined (statfs); the real check by default.
    using Examine = std::function<bool(const std::string& mountPoint)>;

    static std::vector<Volume> fromMounts(const std::vector<MountTable::Mount>& mounts,
                                          const Examine& examine = {});
    // This process's mount table.
    static std::vector<Volume> current();
};

}  // namespace tavi
