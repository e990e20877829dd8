#pragma once

#include <stdlib.h>
#include <sys/xattr.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tavi {

// A temporary folder of generated files, removed with the object.
class TempTree {
  public:
    TempTree() {
        std::string pattern = std::filesystem::temp_directory_path() / "tavi-churn-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        root_ = pattern;
    }
    ~TempTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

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
    std::string root_;
};

}  // namespace tavi
