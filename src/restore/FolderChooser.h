#pragma once

#include <optional>
#include <string>

namespace tavi {

// Asks the user for a folder: folders only, new folders allowed, starting at `start`, with the
// prompt "Choose". Main thread only.
class FolderChooser {
  public:
    virtual ~FolderChooser() = default;
    // Nothing when the user cancels.
    virtual std::optional<std::string> chooseFolder(const std::string& start) = 0;
};

}  // namespace tavi
