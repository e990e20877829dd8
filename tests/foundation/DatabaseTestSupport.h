#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tavi {

// Whole-file helpers for the database tests, which plant damaged files, journals and dumps.

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Also true for a symbolic link, whatever it points at.
inline bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace tavi
