#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace tavi {

// The folder that holds a path's last component, so that the component is looked at and
// opened relative to it (fstatat, openat) however long the path is. The kernel takes no path
// of PATH_MAX bytes or more: the folder of a longer one is opened a part at a time, each part
// relative to the folder before, so that a tree deeper than that is still walked. A path that
// fits is used whole, and no descriptor is opened for it.
class PathParent {
  public:
    explicit PathParent(const std::string& path);
    ~PathParent();
    PathParent(const PathParent&) = delete;
    PathParent& operator=(const PathParent&) = delete;

    // lstat() of the path: 0, or -1 with errno set.
    int lstat(struct stat& info) const;
    // The path opened as a folder for listing, a link at its end not followed: a descriptor,
    // or -1 with errno set.
    int openFolder() const;

  private:
    void openFolderOf(const std::string& path);
    // Answers -1 with errno set to the error of opening the folder, if any.
    bool failed() const;

    int fd_ = AT_FDCWD;
    int error_ = 0;
    std::string name_;
};

}  // namespace tavi
