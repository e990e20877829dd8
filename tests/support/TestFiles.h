#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavi {

// A fresh folder under the temporary directory, removed with all it holds when the object goes.
class TemporaryFolder {
  public:
    TemporaryFolder() : TemporaryFolder(std::filesystem::temp_directory_path()) {}
    // Inside `parent` (for a test that needs a folder outside /tmp).
    explicit TemporaryFolder(const std::filesystem::path& parent) {
        std::string pattern = parent / "tavi-test-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    // `relative` inside the folder ("a/b" → FOLDER/a/b).
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    std::string path_;
};

// A temporary folder made the system's root (TAVI_ROOT) for the life of the object; the previous
// value comes back before the folder is removed.
class ScopedTaviRoot : public TemporaryFolder {
  public:
    ScopedTaviRoot() {
        if (const char* old = getenv("TAVI_ROOT")) previous_ = old;
        setenv("TAVI_ROOT", path().c_str(), 1);
    }
    ~ScopedTaviRoot() {
        if (previous_) {
            setenv("TAVI_ROOT", previous_->c_str(), 1);
        } else {
            unsetenv("TAVI_ROOT");
        }
    }

  private:
    std::optional<std::string> previous_;
};

// The whole file as bytes (std::string or a byte vector); empty when it cannot be read.
template <typename Container = std::string>
Container readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Container(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents, making the folders above it first.
inline void writeFile(const std::filesystem::path& path, std::string_view contents) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(contents.data(), contents.size());
}

// The permission bits of `path` itself, not of what a link points at.
inline mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

}  // namespace tavi
