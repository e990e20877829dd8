#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "runtime/RunLoop.h"

namespace tavi {

// Serves this thread's run loop until `done` holds, for at most five seconds.
inline bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        RunLoop::current().runOnce(std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(20));
    }
    return true;
}

// A temporary folder, removed with the object.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = std::filesystem::temp_directory_path() / "tavi-mdquery-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        root_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    // Writes (or appends to) a file of `size` bytes, making its folders.
    std::string write(const std::string& relative, size_t size, bool append = false) const {
        const std::string full = path(relative);
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream(full, append ? std::ios::binary | std::ios::app : std::ios::binary)
            << std::string(size, 'x');
        return full;
    }

  private:
    std::string root_;
};

}  // namespace tavi
