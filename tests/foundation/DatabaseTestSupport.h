#pragma once

#include <sys/stat.h>

#include <string>

namespace tavi {

// Also true for a symbolic link, whatever it points at.
inline bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace tavi
