/*
 * Implements the base backup set, which keeps its name, scopes, found list, count and size under
 * one mutex and its ident, active flag and churning flag in atomics. Scopes pass through tilde
 * expansion before they are stored, whether given to the constructor or set later. copy() goes
 * through the protected copy constructor, which reads the source's guarded fields under the
 * source's lock.
 */
#include "model/BackupSet.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <vector>

namespace tavi {

namespace {

std::string homeOfCurrentUser() {
    // HOME wins when set and non-empty. Otherwise the password entry of the real user id is used,
    // and "" when neither gives a home.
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
    // "~/Docs" with a home of "/home/x/" drops the trailing slash and gives "/home/x/Docs" rather
    // than a doubled slash.
    if (home.ends_with('/')) home.pop_back();
    return home + std::string(path.substr(slash));
}

}  // namespace

BackupSet::BackupSet(int32_t ident, std::string name, std::vector<std::string> searchScopes,
                     bool active)
    : name_(std::move(name)), ident_(ident), isActive_(active) {
    // Goes through setSearchScopes so that constructor scopes are expanded as well.
    setSearchScopes(searchScopes);
}

// A copy is not being enumerated, whatever the original is doing; its contents are taken under
// the original's lock so that the found list, count and size agree.
BackupSet::BackupSet(const BackupSet& other)
    : ident_(other.ident_.load()), isActive_(other.isActive_.load()) {
    MutexLock lock(other.lock_);
    name_ = other.name_;
    searchScopes_ = other.searchScopes_;
    allFound_ = other.allFound_;
    count_ = other.count_;
    size_ = other.size_;
}

BackupSet::~BackupSet() = default;

std::unique_ptr<BackupSet> BackupSet::copy() const {
    // Written with new because make_unique cannot reach the protected copy constructor.
    return std::unique_ptr<BackupSet>(new BackupSet(*this));
}

bool BackupSet::pathBelongsInSet(std::string_view) const {
    // The base set claims no path; subclasses decide membership.
    return false;
}

std::string BackupSet::name() const {
    MutexLock lock(lock_);
    return name_;
}

void BackupSet::setName(std::string name) {
    MutexLock lock(lock_);
    name_ = std::move(name);
}

std::vector<std::string> BackupSet::searchScopes() const {
    MutexLock lock(lock_);
    return searchScopes_;
}

std::optional<std::string> BackupSet::firstScope() const {
    MutexLock lock(lock_);
    if (searchScopes_.empty()) return std::nullopt;
    return searchScopes_.front();
}

void BackupSet::setSearchScopes(const std::vector<std::string>& searchScopes) {
    std::vector<std::string> expanded;
    // Expansion, which may look up the password database, happens before the lock is taken.
    for (const auto& scope : searchScopes) expanded.push_back(stringByExpandingTildeInPath(scope));
    MutexLock lock(lock_);
    searchScopes_ = std::move(expanded);
}

BackupSet::FoundSnapshot BackupSet::foundSnapshot() const {
    MutexLock lock(lock_);
    return {allFound_, count_, size_};
}

const std::vector<SetFoundFile> BackupSet::allFound() const {
    MutexLock lock(lock_);
    return allFound_;
}

std::optional<SetFoundFile> BackupSet::foundFileAt(size_t index) const {
    MutexLock lock(lock_);
    if (index >= allFound_.size()) return std::nullopt;
    // Returns a copy, since the list may change as soon as the lock is released.
    return allFound_[index];
}

int64_t BackupSet::count() const {
    MutexLock lock(lock_);
    return count_;
}

int64_t BackupSet::size() const {
    MutexLock lock(lock_);
    return size_;
}

void BackupSet::setAllFound(std::vector<SetFoundFile> allFound) {
    MutexLock lock(lock_);
    allFound_ = std::move(allFound);
}

void BackupSet::setCount(int64_t count) {
    MutexLock lock(lock_);
    count_ = count;
}

void BackupSet::setSize(int64_t size) {
    MutexLock lock(lock_);
    size_ = size;
}

void BackupSet::setCountAndSize(int64_t count, int64_t size) {
    MutexLock lock(lock_);
    count_ = count;
    size_ = size;
}

void BackupSet::appendFound(std::vector<SetFoundFile> files, int64_t count, int64_t size) {
    MutexLock lock(lock_);
    allFound_.insert(allFound_.end(), std::make_move_iterator(files.begin()),
                     std::make_move_iterator(files.end()));
    // The count and size replace the old ones rather than adding to them, so callers pass running
    // totals.
    count_ = count;
    size_ = size;
}

void BackupSet::replaceFound(std::vector<SetFoundFile> files, int64_t count, int64_t size) {
    MutexLock lock(lock_);
    allFound_ = std::move(files);
    count_ = count;
    size_ = size;
}

void BackupSet::clearFound() {
    // Empties the list and zeroes both totals in one locked step.
    replaceFound({}, 0, 0);
}

}  // namespace tavi
