#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tavi {

// The inotify watches this process holds, as the kernel counts them: one "inotify wd:" line per
// watch in the fdinfo of each inotify descriptor.
inline int inotifyWatchesHeld() {
    int watches = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            if (line.starts_with("inotify wd:")) ++watches;
        }
    }
    return watches;
}

}  // namespace tavi
