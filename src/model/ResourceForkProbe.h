#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavi {

// Reads the resource-fork size of the files a walk finds. A file system without user extended
// attributes answers "not supported" for every file; the first such answer is remembered for
// that file system (by device) and its other files are not asked again. File systems that keep
// the attributes (ext4, xfs, btrfs, tmpfs) are asked for every file: nothing cheaper tells a
// file without the attribute from one with it.
//
// Belongs to one walk (one thread).
class ResourceForkProbe {
  public:
    // The attribute size of a path, not following a link: as lgetxattr() answers, -1 with
    // errno on failure.
    using Reader = std::function<ssize_t(const std::string& path)>;

    ResourceForkProbe();
    explicit ResourceForkProbe(Reader reader);

    // The fork size of `path` on `device` (unknown: always asked), -1 when it has none or it
    // cannot be read; the same answer as PathNode::resourceForkSizeAtPath().
    int64_t sizeAt(const std::string& path, std::optional<dev_t> device);

  private:
    Reader reader_;
    std::vector<dev_t> withoutAttributes_;
};

}  // namespace tavi
