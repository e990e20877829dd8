#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tavi {

// A program that a test runs as another user (setpriv) wherever the tree lies: that user is
// neither its owner nor in its group, and must reach the program and the libraries it finds
// through $ORIGIN in its RUNPATH. A tree in root's home (mode 0700) is out of its reach.
class ProgramForOtherUsers {
  public:
    // `program` itself when others reach it; else a copy in a temporary folder open to every
    // user (made once per program and process), with the libraries ("lib*.so*") of each $ORIGIN
    // folder of its RUNPATH at the same place beside it. Nothing when the copy is out of their
    // reach as well (the temporary folder lies in a closed one); `why` then says so.
    static std::optional<std::string> path(const std::string& program, std::string& why);
    // Every folder above `path` lets others pass, and `path` grants them `othersNeed` (S_IXOTH
    // for a program or a folder, S_IROTH for a library).
    static bool reachable(const std::string& path, mode_t othersNeed);
    // The folders of the program's RUNPATH (or RPATH) that start at $ORIGIN, relative to it
    // ("src/erasure"; "" for $ORIGIN itself); none for a file that is no 64-bit ELF object.
    static std::vector<std::string> originFolders(const std::string& program);
};

}  // namespace tavi
