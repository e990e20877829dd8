/*
 * Reads the kernel's mount listing into Mount records, tells pseudo file system types by a fixed
 * list of names, and finds the mount a folder lies on. parse keeps a line only when its six
 * leading fields, the "-" separator, the type after it and a wholly numeric id all read cleanly.
 * mountOfFolder opens the folder once, without following a final link, and asks that one
 * descriptor both for the path the kernel knows it by and for its mount id.
 */
#include "platform/fsevents/MountTable.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <sstream>

#include "foundation/FileManagerAdditions.h"

namespace tavi {

std::vector<MountTable::Mount> MountTable::parse(std::string_view text) {
    std::vector<Mount> mounts;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional fields...] - type source ...
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, options, field;
        // A line with fewer than six fields before the optional ones is dropped.
        if (!(fields >> id >> parent >> device >> root >> mountPoint >> options)) continue;
        // The optional fields vary in number from line to line, so they are skipped up to the lone
        // "-" that separates them from the type.
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        // A line with no "-" or no type after it is dropped. The source may be absent, and then it
        // stays empty.
        if (field != "-" || !(fields >> type)) continue;
        fields >> source;
        Mount mount;
        const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), mount.id);
        // The whole id must be digits, so "36x" fails because end stops before the last character;
        // an id too large for int fails with an error.
        if (error != std::errc() || end != id.data() + id.size()) continue;
        mount.root = unescapeMountField(root);
        mount.mountPoint = unescapeMountField(mountPoint);
        mount.type = std::move(type);
        mount.source = unescapeMountField(source);
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

bool MountTable::isPseudoFileSystem(std::string_view type) {
    // The size must equal the number of names: a larger size would pad the array with empty names
    // that an empty type would match.
    static constexpr std::array<std::string_view, 21> kPseudo = {
        "proc",     "sysfs",      "cgroup",    "cgroup2",     "devpts", "devtmpfs",  "mqueue",
        "debugfs",  "tracefs",    "securityfs", "pstore",     "bpf",    "configfs",  "fusectl",
        "binfmt_misc", "autofs",  "hugetlbfs", "nsfs",        "efivarfs", "rpc_pipefs",
        "selinuxfs"};
    return std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end();
}

// Judged on one descriptor: the path it was reached by and the mount it lies on.
std::optional<int> MountTable::mountOfFolder(const std::string& path) {
    // O_PATH needs no read permission. O_NOFOLLOW together with O_DIRECTORY makes a final symbolic
    // link or a non-folder fail the open.
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char resolved[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminator, so the length bounds the comparison below.
    const ssize_t length = readlink(link.c_str(), resolved, sizeof resolved);
    struct statx info {};
    // The mask bit is checked because statx can succeed without filling the mount id.
    const bool known = statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) == 0 &&
                       (info.stx_mask & STATX_MNT_ID);
    close(fd);
    // Any difference in spelling refuses an answer: "/srv/" against "/srv", or "/home/l/x" reached
    // through a link /home/l, which the kernel reports by its real path.
    if (!known || length <= 0 || std::string_view(resolved, size_t(length)) != path)
        return std::nullopt;
    return static_cast<int>(info.stx_mnt_id);
}

}  // namespace tavi
