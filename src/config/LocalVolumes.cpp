/*
 * Builds the volume list from a parsed mount table. Each mount point is kept once, with its last
 * entry, in the order the points first appear. The root always comes first under its fixed name.
 * Every other point must come from a "/dev/" source, not be a pseudo file system and pass the
 * examine check; it is then named after its last component, made unique.
 */
#include "config/LocalVolumes.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "foundation/QVRLog.h"

namespace tavi {

namespace {

// The default examine check: a mount point counts only when statfs succeeds on it. The figures
// statfs fills in are not used.
bool examineWithStatfs(const std::string& mountPoint) {
    struct statfs info;
    if (::statfs(mountPoint.c_str(), &info) == 0) return true;
    QVRLog("Could not stat %s: %s (%d)", QVRLogName(mountPoint).c_str(), std::strerror(errno),
           errno);
    return false;
}

std::string lastComponent(const std::string& path) {
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string comes back.
    return path.substr(path.rfind('/') + 1);
}

std::string uniqueName(const std::string& wanted, const std::vector<LocalVolumes::Volume>& kept) {
    auto taken = [&](const std::string& name) {
        for (const auto& volume : kept) {
            if (volume.name == name) return true;
        }
        return false;
    };
    std::string name = wanted;
    // Suffixes start at 2, so with "Data" and "Data 2" kept, a third "Data" becomes "Data 3". The
    // root's name is among those kept, so a mount at "/media/Computer" becomes "Computer 2".
    for (int n = 2; taken(name); ++n) name = wanted + " " + std::to_string(n);
    return name;
}

}  // namespace

std::vector<LocalVolumes::Volume> LocalVolumes::fromMounts(
    const std::vector<MountTable::Mount>& mounts, const Examine& examine) {
    // The last mount on a mount point is the one that shows there.
    std::map<std::string, const MountTable::Mount*> byMountPoint;
    std::vector<std::string> order;
    for (const MountTable::Mount& mount : mounts) {
        // A repeated mount point keeps the place of its first entry in `order`, but the pointer to
        // its last.
        if (byMountPoint.emplace(mount.mountPoint, &mount).second) {
            order.push_back(mount.mountPoint);
        } else {
            byMountPoint[mount.mountPoint] = &mount;
        }
    }
    const Examine& check = examine ? examine : Examine(examineWithStatfs);
    std::vector<Volume> volumes{{kRootName, "/"}};
    for (const std::string& mountPoint : order) {
        // The root volume is already first, whatever the table says about "/".
        if (mountPoint == "/") continue;
        const MountTable::Mount& mount = *byMountPoint[mountPoint];
        QVRLogDebug("Examining %s", QVRLogName(mountPoint).c_str());
        // rfind with position 0 only tests for a prefix: "/dev/sdb1" is examined, while
        // "server:/export" is skipped.
        if (MountTable::isPseudoFileSystem(mount.type) || mount.source.rfind("/dev/", 0) != 0) {
            QVRLogDebug("Skipping remote mount: %s (%s)", QVRLogName(mountPoint).c_str(),
                        mount.source.c_str());
            continue;
        }
        if (!check(mountPoint)) continue;
        QVRLogDebug("Adding %s to root paths", QVRLogName(mountPoint).c_str());
        volumes.push_back({uniqueName(lastComponent(mountPoint), volumes), mountPoint});
    }
    return volumes;
}

std::vector<LocalVolumes::Volume> LocalVolumes::current() {
    std::ifstream file("/proc/self/mountinfo");
    std::stringstream text;
    text << file.rdbuf();
    // Even with no mount table, fromMounts still answers the root volume.
    if (!file.is_open()) QVRLogWarning("Could not read the mount table");
    return fromMounts(MountTable::parse(text.str()));
}

}  // namespace tavi
