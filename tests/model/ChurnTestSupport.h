#pragma once

#include <sys/xattr.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TestFiles.h"

namespace tavi {

// A temporary folder of generated files, removed with the object.
class TempTree {
  public:
    const std::string& root() const { return folder_.path(); }
    std::string path(const std::string& relative) const { return folder_ / relative; }

    std::string file(const std::string& relative, size_t size = 1) const {
        const std::string full = path(relative);
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream(full, std::ios::binary) << std::string(size, 'x');
        return full;
    }
    std::string folder(const std::string& relative) const {
        std::filesystem::create_directories(path(relative));
        return path(relative);
    }
    // False where the file system keeps no user attributes.
    bool setResourceFork(const std::string& relative, size_t size) const {
        const std::string bytes(size, 'r');
        return setxattr(path(relative).c_str(), "user.com.apple.ResourceFork", bytes.data(),
                        bytes.size(), 0) == 0;
    }

    // What find(1) counts as regular files below `relative`, leaving out one subfolder.
    long findCount(const std::string& relative, const std::string& prunedFolder = "") const {
        std::string command = "find '" + path(relative) + "'";
        if (!prunedFolder.empty()) command += " -path '" + path(prunedFolder) + "' -prune -o";
        command += " -type f -print | wc -l";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return -1;
        long count = -1;
        if (fscanf(pipe, "%ld", &count) != 1) count = -1;
        pclose(pipe);
        return count;
    }

  private:
    TemporaryFolder folder_;
};

}  // namespace tavi
