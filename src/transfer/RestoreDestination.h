#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavi {

// Creates restored files and links under one root folder without ever
// leaving it: paths with "." or ".." components are refused, folders are
// walked with openat and O_NOFOLLOW (a symbolic link, restored or planted,
// is never followed), and an existing entry is removed before the new one is
// made with O_EXCL, so nothing can redirect a write.
class RestoreDestination {
  public:
    enum class Failure { None, Folder, File };

    // The root itself is opened as given (the user chose it).
    explicit RestoreDestination(const std::string& root);
    ~RestoreDestination();
    RestoreDestination(const RestoreDestination&) = delete;
    RestoreDestination& operator=(const RestoreDestination&) = delete;

    // A new empty file at the absolute path, its missing folders created;
    // -1 with the failure set otherwise. The caller closes the descriptor.
    int createFile(const std::string& path, Failure& failure);
    bool createLink(const std::string& path, const std::string& target, Failure& failure);

  private:
    // Opens (creating when missing) every folder above the path's last
    // component; answers the folder's descriptor and that component.
    int openParent(const std::string& path, std::string& name, Failure& failure);
    bool splitBelowRoot(const std::string& path, std::vector<std::string>& components) const;

    std::string root_;
    int rootFd_ = -1;
};

}  // namespace tavi
