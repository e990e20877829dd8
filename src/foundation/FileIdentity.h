#pragma once

#include <sys/stat.h>

#include <compare>
#include <string>

namespace tavi {

// The file a path names now, by device and inode; {0, 0} when it names none. Two opens of one
// file share what belongs to the file, and a file replaced at the same path is another one.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    static FileIdentity of(const std::string& path) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) return {};
        return {info.st_dev, info.st_ino};
    }
    bool exists() const { return *this != FileIdentity{}; }
    auto operator<=>(const FileIdentity&) const = default;
};

}  // namespace tavi
