#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "runtime/RunLoop.h"
#include "support/TestFiles.h"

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
    const std::string& root() const { return folder_.path(); }
    std::string path(const std::string& relative) const { return folder_ / relative; }

    // Writes (or appends to) a file of `size` bytes, making its folders.
    std::string write(const std::string& relative, size_t size, bool append = false) const {
        const std::string full = path(relative);
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream(full, append ? std::ios::binary | std::ios::app : std::ios::binary)
            << std::string(size, 'x');
        return full;
    }

  private:
    TemporaryFolder folder_;
};

}  // namespace tavi
