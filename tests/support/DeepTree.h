#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace tavi {

// `levels` folders named `name`, one in the other, below `top`, with a file "f" of 3 bytes in
// `top` and in each but the deepest. Each level is made relative to the one above, since no
// path below PATH_MAX names the deepest; answers the deepest folder's path. Remove it with
// `rm -rf`, which walks relative to each folder too.
inline std::string makeDeepTree(const std::string& top, int levels, const std::string& name) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string path = top;
    for (int level = 0; level < levels && fd >= 0; ++level) {
        const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (file < 0 || write(file, "abc", 3) != 3) ADD_FAILURE() << "file at level " << level;
        if (file >= 0) close(file);
        if (mkdirat(fd, name.c_str(), 0755) != 0) ADD_FAILURE() << "folder at level " << level;
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        path += "/" + name;
    }
    if (fd >= 0) close(fd);
    return path;
}

}  // namespace tavi
