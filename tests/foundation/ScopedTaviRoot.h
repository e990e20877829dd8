#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavi {

// A fresh temporary folder made the system's root (TAVI_ROOT) for the life of
// the object; the previous value comes back and the folder is removed after.
class ScopedTaviRoot {
  public:
    ScopedTaviRoot() {
        if (const char* old = getenv("TAVI_ROOT")) {
            previous_ = old;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "tavi-test-XXXXXX");
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error("cannot make a temporary root");
        }
        path_ = pattern;
        setenv("TAVI_ROOT", path_.c_str(), 1);
    }
    ~ScopedTaviRoot() {
        if (previous_) {
            setenv("TAVI_ROOT", previous_->c_str(), 1);
        } else {
            unsetenv("TAVI_ROOT");
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScopedTaviRoot(const ScopedTaviRoot&) = delete;
    ScopedTaviRoot& operator=(const ScopedTaviRoot&) = delete;

    const std::string& path() const { return path_; }
    // `relative` inside the root ("a/b" → ROOT/a/b).
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    std::string path_;
    std::optional<std::string> previous_;
};

}  // namespace tavi
