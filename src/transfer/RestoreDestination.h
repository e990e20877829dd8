#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/Bytes.h"

namespace tavi {

// Creates restored files and links, and sets the resource forks of restored
// files, under one root folder without ever leaving it: paths with a ".",
// ".." or NUL-holding component are refused (so is a root holding a NUL),
// folders are walked with openat and O_NOFOLLOW (a symbolic link, restored or
// planted, is never followed), and an existing
// entry is removed before the new one is made with O_EXCL, so nothing can
// redirect a write.
class RestoreDestination {
  public:
    enum class Failure { None, Folder, File };

    // Whether the path names a resource fork (ResourceFork.h), which is
    // restored into the extended attribute of its file.
    static bool isResourceFork(const std::string& path);

    // The root itself is opened as given (the user chose it).
    explicit RestoreDestination(const std::string& root);
    ~RestoreDestination();
    RestoreDestination(const RestoreDestination&) = delete;
    RestoreDestination& operator=(const RestoreDestination&) = delete;

    // A new empty file at the absolute path, its missing folders created;
    // -1 with the failure set otherwise. The caller closes the descriptor.
    int createFile(const std::string& path, Failure& failure);
    bool createLink(const std::string& path, const std::string& target, Failure& failure);
    // The already restored regular file whose fork the path names, opened to
    // take the fork; nothing is created. -1 when there is no such file.
    int openResourceForkOwner(const std::string& forkPath) const;
    // Bytes the file system of the root holds in all; 0 when unknown.
    uint64_t capacity() const;
    // Replaces the fork of the file open at fd; answers 0 or the errno
    // (ENOTSUP where the file system keeps no user attributes).
    static int writeResourceFork(int fd, const Bytes& data);

  private:
    // Opens every folder above the path's last component, creating the
    // missing ones when asked; answers the folder's descriptor and that component.
    int openParent(const std::string& path, bool create, std::string& name, Failure& failure) const;
    bool splitBelowRoot(const std::string& path, std::vector<std::string>& components) const;

    std::string root_;
    int rootFd_ = -1;
};

}  // namespace tavi
