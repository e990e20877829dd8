/*
 * Probes resource-fork sizes through a replaceable reader, which by default is lgetxattr on the
 * path without following links, and skips devices that once answered ENOTSUP.
 */
#include "model/ResourceForkProbe.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

#include "foundation/ResourceFork.h"

namespace tavi {

ResourceForkProbe::ResourceForkProbe()
    : ResourceForkProbe([](const std::string& path) {
          return lgetxattr(path.c_str(), kResourceForkAttribute, nullptr, 0);
      }) {}

ResourceForkProbe::ResourceForkProbe(Reader reader) : reader_(std::move(reader)) {}

int64_t ResourceForkProbe::sizeAt(const std::string& path, std::optional<dev_t> device) {
    // A device already known to lack attributes answers -1 without calling the reader.
    if (device && std::ranges::find(withoutAttributes_, *device) != withoutAttributes_.end()) {
        return -1;
    }
    const ssize_t size = reader_(path);
    if (size >= 0) return static_cast<int64_t>(size);
    // Only ENOTSUP marks the device; other errors, such as a missing attribute, do not. errno is
    // read straight after the reader call.
    if (errno == ENOTSUP && device) withoutAttributes_.push_back(*device);
    return -1;
}

}  // namespace tavi
