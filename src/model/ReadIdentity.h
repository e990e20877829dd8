#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace tavi {

// A file as one lstat() saw it: modification and status-change times to the nanosecond, size,
// inode and device. A write, a copy with an older time put back, a chmod, a chown or a new hard
// link each leaves another identity, where the manifest's whole seconds and padded size may
// all stay the same. Change detection calls a file unchanged only while the identity on disk is
// the one kept for the version that was read and sent.
struct ReadIdentity {
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedSeconds = 0;
    int64_t changedNanoseconds = 0;
    int64_t size = 0;
    int64_t inode = 0;
    int64_t device = 0;

    static ReadIdentity of(const struct stat& info) {
        return {info.st_mtim.tv_sec,
                info.st_mtim.tv_nsec,
                info.st_ctim.tv_sec,
                info.st_ctim.tv_nsec,
                static_cast<int64_t>(info.st_size),
                static_cast<int64_t>(info.st_ino),
                static_cast<int64_t>(info.st_dev)};
    }
    bool operator==(const ReadIdentity&) const = default;
};

}  // namespace tavi
