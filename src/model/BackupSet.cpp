#include "model/BackupSet.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tavi {

namespace {

std::string homeOfCurrentUser() {
    if (const char* home = getenv("HOME"); home && *home) return home;
    const passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

// A leading "~" or "~user" becomes that user's home folder; an unknown user is left as written.
std::string stringByExpandingTildeInPath(std::string_view path) {
    if (!path.starts_with('~')) return std::string(path);
    const size_t slash = path.find('/');
    const std::string_view user =
        path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = homeOfCurrentUser();
    } else if (const passwd* entry = getpwnam(std::string(user).c_str()); entry && entry->pw_dir) {
        home = entry->pw_dir;
    }
    if (home.empty()) return std::string(path);
    if (slash == std::string_view::npos) return home;
    if (home.ends_with('/')) home.pop_back();
    return home + std::string(path.substr(slash));
}

}  // namespace

BackupSet::BackupSet(int32_t ident, std::string name, std::vector<std::string> searchScopes,
                     bool active)
    : ident_(ident), name_(std::move(name)), isActive_(active) {
    setSearchScopes(searchScopes);
}

// A copy is not being enumerated, whatever the original is doing.
BackupSet::BackupSet(const BackupSet& other)
    : ident_(other.ident_),
      name_(other.name_),
      searchScopes_(other.searchScopes_),
      isActive_(other.isActive_),
      allFound_(other.allFound_),
      count_(other.count_),
      size_(other.size_) {}

BackupSet::~BackupSet() = default;

std::unique_ptr<BackupSet> BackupSet::copy() const {
    return std::unique_ptr<BackupSet>(new BackupSet(*this));
}

bool BackupSet::pathBelongsInSet(std::string_view) const {
    return false;
}

void BackupSet::setSearchScopes(const std::vector<std::string>& searchScopes) {
    searchScopes_.clear();
    for (const auto& scope : searchScopes) {
        searchScopes_.push_back(stringByExpandingTildeInPath(scope));
    }
}

}  // namespace tavi
