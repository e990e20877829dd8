/*
 * Keeps one record per folder that live queries entered: the shared group of queries that entered
 * it, and whether it holds an inotify watch, is covered by a feed, or is past the bound and
 * followed through its last listing. enter() adds a folder or merges a new group into its existing
 * one through unionOf, which caches each union by the two group pointers so that folders entered
 * by the same queries share one Members object. Watches are taken only while the watcher's count
 * is below bound_; promote() retries for folders past it, and forgetTree(), drop() and clear()
 * release watches as they forget folders. listingOf() builds the name-sorted entry stamps that a
 * caller compares with lastListing().
 */
#include "platform/mdquery/WatchedFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "foundation/PathPrefix.h"
#include "platform/mdquery/PathUtilities.h"

namespace tavi {

namespace {

// The least fs.inotify.max_user_watches a kernel gives.
constexpr uint64_t kLeastUserWatches = 8192;
// Unions kept before they are made afresh.
constexpr size_t kUnionsKept = 256;

// Folds one value into the running hash; the shifts of the running hash make the result depend on
// the order in which values are mixed in.
uint64_t mix(uint64_t hash, uint64_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    return hash;
}

// Mixes inode, mode, size and nanosecond modification and change times in a fixed order, so a
// rewrite, a replacement by another inode, a mode change or a touch between two listings gives
// another stamp unless the hashes collide; the access time is left out, so merely reading a file
// changes nothing.
uint64_t stampOf(const struct stat& info) {
    uint64_t hash = 0;
    for (uint64_t value :
         {uint64_t(info.st_ino), uint64_t(info.st_mode), uint64_t(info.st_size),
          uint64_t(info.st_mtim.tv_sec), uint64_t(info.st_mtim.tv_nsec),
          uint64_t(info.st_ctim.tv_sec), uint64_t(info.st_ctim.tv_nsec)}) {
        hash = mix(hash, value);
    }
    return hash;
}

}  // namespace

// Integer division by 8, then capped: an unreadable budget gives 8192 / 8 = 1024; a budget of
// 524288 gives 65536, capped to kMaxWatches; a budget of 100 gives 12.
size_t WatchedFolders::boundFor(std::optional<uint64_t> maxUserWatches) {
    return static_cast<size_t>(
        std::min<uint64_t>(kMaxWatches, maxUserWatches.value_or(kLeastUserWatches) / 8));
}

// A listing cut short would have what it missed taken for gone: it fails instead.
std::optional<WatchedFolders::Listing> WatchedFolders::listingOf(int fd) {
    // On failure fdopendir leaves fd open, so it is closed here, with errno saved around close()
    // so the caller still sees why fdopendir failed.
    DIR* directory = fdopendir(fd);
    if (!directory) {
        const int error = errno;
        close(fd);
        errno = error;
        return std::nullopt;
    }
    Listing listing;
    int error = 0;
    while (error == 0) {
        const dirent* entry = nextEntry(directory);
        if (!entry) {
            // errno decides: zero is taken as the end of a complete listing, anything else fails
            // the whole listing.
            error = errno;
            break;
        }
        // An entry gone since it was listed is left out.
        struct stat info {};
        // Relative to the opened folder's descriptor, and without following links, so a symbolic
        // link is stamped as itself and a link to a folder has isDirectory false.
        if (fstatat(dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            listing.push_back({entry->d_name, stampOf(info), S_ISDIR(info.st_mode)});
        } else if (errno != ENOENT) {
            error = errno;
        }
    }
    // Closes the descriptor too, on the failing path as on the succeeding one.
    closedir(directory);
    if (error != 0) {
        // Set again after closedir(), which may itself have changed errno.
        errno = error;
        return std::nullopt;
    }
    std::sort(listing.begin(), listing.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return listing;
}

WatchedFolders::WatchedFolders(InotifyWatcher& watcher, size_t bound)
    : watcher_(watcher), bound_(bound) {}

WatchedFolders::Entered WatchedFolders::enter(const std::string& folder, const Group& group,
                                              bool throughLink, bool covered) {
    auto [found, added] = folders_.try_emplace(folder);
    Folder& entry = found->second;
    // A folder already kept keeps its first throughLink, covered and watch state; only its group
    // grows. It answers PastBound rather than NewPastBound, since its listing was already taken.
    if (!added) {
        entry.group = unionOf(entry.group, group);
        if (entry.covered) return Entered::Covered;
        return entry.watched ? Entered::Watched : Entered::PastBound;
    }
    entry.group = group;
    entry.throughLink = throughLink;
    entry.covered = covered;
    if (covered) return Entered::Covered;
    // The bound is checked first, so no watch is asked for once it is reached; a kernel refusal
    // leaves the folder past the bound just as a full budget does.
    entry.watched = watcher_.watchCount() < bound_ && watcher_.watchDirectory(folder, throughLink);
    return entry.watched ? Entered::Watched : Entered::NewPastBound;
}

const WatchedFolders::Members* WatchedFolders::membersOf(const std::string& folder) const {
    const auto found = folders_.find(folder);
    return found == folders_.end() ? nullptr : found->second.group.get();
}

bool WatchedFolders::isThroughLink(const std::string& folder) const {
    const auto found = folders_.find(folder);
    return found != folders_.end() && found->second.throughLink;
}

WatchedFolders::Listing* WatchedFolders::lastListing(const std::string& folder) {
    const auto found = folders_.find(folder);
    // Watched and covered folders keep no listing to compare, so they answer null just as unknown
    // folders do.
    if (found == folders_.end() || found->second.watched || found->second.covered) return nullptr;
    return &found->second.listing;
}

std::vector<std::string> WatchedFolders::foldersPastBound() const {
    std::vector<std::string> past;
    for (const auto& [path, folder] : folders_) {
        // In path order, since folders_ is a sorted map.
        if (!folder.watched && !folder.covered) past.push_back(path);
    }
    return past;
}

bool WatchedFolders::anyCovered() const {
    return std::any_of(folders_.begin(), folders_.end(),
                       [](const auto& entry) { return entry.second.covered; });
}

// Answers true for a folder that already had a watch and false for a covered one; a new watch
// empties the listing, which the watch makes unneeded.
bool WatchedFolders::promote(const std::string& folder) {
    const auto found = folders_.find(folder);
    if (found == folders_.end()) return false;
    Folder& entry = found->second;
    if (!entry.watched && !entry.covered && watcher_.watchCount() < bound_ &&
        watcher_.watchDirectory(folder, entry.throughLink)) {
        entry.watched = true;
        entry.listing = Listing();
    }
    return entry.watched;
}

void WatchedFolders::forgetTree(const std::string& folder) {
    // Every key beginning with folder is contiguous in the sorted map from lower_bound on, so the
    // loop stops at the first key that does not; keys that only share leading characters are
    // checked with pathHasPrefix and stepped over when it answers no.
    for (auto it = folders_.lower_bound(folder); it != folders_.end() && it->first.starts_with(folder);) {
        if (!pathHasPrefix(it->first, folder)) {
            ++it;
            continue;
        }
        if (it->second.watched) watcher_.unwatchDirectory(it->first);
        // erase() returns the next iterator, so the loop goes on without a stale one.
        it = folders_.erase(it);
    }
}

// Each group is filtered once, however many folders share it.
void WatchedFolders::drop(const std::set<const HostedQuery*>& queries) {
    // Keyed by the group's old pointer, so every folder sharing a group gets the same filtered
    // group back and keeps sharing it.
    std::map<const Members*, Group> filtered;
    for (auto it = folders_.begin(); it != folders_.end();) {
        Group& group = it->second.group;
        auto [made, added] = filtered.try_emplace(group.get());
        if (added) {
            Members left;
            for (HostedQuery* query : *group) {
                if (!queries.count(query)) left.push_back(query);
            }
            // A group that lost nothing is kept as the same object, so unchanged folders keep
            // their identity and the union cache keys still fit them.
            made->second = left.size() == group->size()
                               ? group
                               : std::make_shared<const Members>(std::move(left));
        }
        // A folder with queries left takes the filtered group; one with none left is erased,
        // releasing its watch.
        if (!made->second->empty()) {
            group = made->second;
            ++it;
            continue;
        }
        if (it->second.watched) watcher_.unwatchDirectory(it->first);
        it = folders_.erase(it);
    }
    // The cached unions keep the old groups, dropped queries included, alive; clearing releases
    // them.
    unions_.clear();
}

void WatchedFolders::clear() {
    watcher_.unwatchAll();
    folders_.clear();
    unions_.clear();
}

WatchedFolders::Group WatchedFolders::unionOf(const Group& held, const Group& entering) {
    // Example: held {A,B} and entering {B,C} give {A,B,C}, held's members first; entering {B}
    // gives held itself, since nothing is added.
    if (held == entering) return held;
    const auto key = std::make_pair(held.get(), entering.get());
    // The key is raw pointers, but the entry also stores both groups, so their addresses cannot be
    // reused by another group while the entry exists; index 2 is the union made.
    if (const auto found = unions_.find(key); found != unions_.end()) return found->second[2];
    const std::unordered_set<const HostedQuery*> inHeld(held->begin(), held->end());
    Members joined = *held;
    for (HostedQuery* query : *entering) {
        if (!inHeld.count(query)) joined.push_back(query);
    }
    const Group made =
        joined.size() == held->size() ? held : std::make_shared<const Members>(std::move(joined));
    // At 256 entries the whole cache is dropped rather than one entry evicted; (X,Y) and (Y,X) are
    // cached as separate entries.
    if (unions_.size() >= kUnionsKept) unions_.clear();
    unions_[key] = {held, entering, made};
    return made;
}

}  // namespace tavi
