#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavi {

// One file that a backup set found: its absolute path, size and the scope it was found in.
// Two found files are equal when their paths are; size and scope do not matter.
class SetFoundFile {
  public:
    SetFoundFile(std::string path, int64_t size, std::optional<std::string> scope);

    const std::string& path() const { return path_; }
    void setPath(std::string path);
    int64_t size() const { return size_; }
    void setSize(int64_t size) { size_ = size; }
    const std::optional<std::string>& scope() const { return scope_; }
    void setScope(std::optional<std::string> scope);

    // Some component of the path begins with "." ("/." anywhere in it).
    bool isHidden() const;
    // "…" followed by what follows the first occurrence of the scope ("/" when there is none)
    // in the path; the full path, with a warning, when the path does not contain the scope.
    const std::string& relativePath() const;
    // "path=%s, size=%lld, scope=%s", "nil" for a missing path or scope.
    std::string description() const;

    bool operator==(const SetFoundFile& other) const { return path_ == other.path_; }

  private:
    std::string path_;
    int64_t size_;
    std::optional<std::string> scope_;
    mutable std::optional<bool> isHidden_;
    mutable std::optional<std::string> relativePath_;
};

}  // namespace tavi
