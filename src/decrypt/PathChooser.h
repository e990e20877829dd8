#pragma once

#include <optional>
#include <string>

namespace tavi {

// Asks the user for a file or a folder. Each call waits for the answer; nothing when the user
// cancels. Main thread only.
class PathChooser {
  public:
    virtual ~PathChooser() = default;

    // An existing file, starting at `start` (a file or a folder; "" for anywhere).
    virtual std::optional<std::string> chooseFile(const std::string& start) = 0;
    // An existing folder; mayCreate lets the user make a new one on the way.
    virtual std::optional<std::string> chooseFolder(const std::string& start, bool mayCreate) = 0;
};

}  // namespace tavi
