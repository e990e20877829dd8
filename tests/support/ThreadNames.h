#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tavi {

// How many threads of this process carry the name `wanted` (setThreadName) right now.
inline size_t threadsNamed(const std::string& wanted) {
    size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == wanted) ++count;
    }
    return count;
}

}  // namespace tavi
