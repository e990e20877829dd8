#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/mdquery/HostedQuery.h"
#include "platform/mdquery/InotifyWatcher.h"

namespace tavi {

// The folders the query host's live queries entered, kept once for all of them: the queries
// that entered each (one group, shared by every folder the same queries entered) and how it is
// followed. At most `bound` folders hold an inotify watch, since the watches are charged to the
// user's budget, which the service's own watch and every other program of the user share; the
// folders past the bound are followed by listing them again and comparing each entry's status
// with the last listing. A folder whose changes a change feed covers holds no watch and no
// listing, and does not count against the bound. Used by the host's thread.
class WatchedFolders {
  public:
    using Members = std::vector<HostedQuery*>;
    using Group = std::shared_ptr<const Members>;
    struct Entry {
        std::string name;
        // Of the entry's inode, type, size and change and modification times.
        uint64_t stamp = 0;
        bool isDirectory = false;
    };
    // Sorted by name.
    using Listing = std::vector<Entry>;

    static constexpr size_t kMaxWatches = 8192;
    // kMaxWatches, and never more than an eighth of the user's budget (fs.inotify.
    // max_user_watches); an eighth of the least a kernel gives when it cannot be read.
    static size_t boundFor(std::optional<uint64_t> maxUserWatches);
    // What the folder opened as `fd` holds, without "." and ".."; takes the descriptor. Nothing,
    // with errno saying why, when it could not be listed whole.
    static std::optional<Listing> listingOf(int fd);

    WatchedFolders(InotifyWatcher& watcher, size_t bound);
    WatchedFolders(const WatchedFolders&) = delete;
    WatchedFolders& operator=(const WatchedFolders&) = delete;

    // Watched, covered by a feed, or past the bound (new to the store, which wants its first
    // listing, or not).
    enum class Entered { Watched, Covered, NewPastBound, PastBound };
    // Notes that the group's queries entered the folder; `throughLink`: the path is a symbolic
    // link to the folder (a search scope), watched and listed through it. A folder new to the
    // store is covered when `covered` says so, and otherwise gets a watch while the bound
    // allows, and none when the kernel refuses it.
    Entered enter(const std::string& folder, const Group& group, bool throughLink = false,
                  bool covered = false);
    // The queries that entered the folder; null when none did.
    const Members* membersOf(const std::string& folder) const;
    // Whether the folder was entered through a symbolic link to it.
    bool isThroughLink(const std::string& folder) const;
    // The last listing of a folder past the bound; null for one that is watched or not kept.
    Listing* lastListing(const std::string& folder);
    std::vector<std::string> foldersPastBound() const;
    bool anyCovered() const;
    // Gives a folder past the bound a watch when one has come free; true when it has one now.
    bool promote(const std::string& folder);
    // Forgets the folder and everything below it, with their watches.
    void forgetTree(const std::string& folder);
    // Takes the queries out of every group; a folder that no query is left in is forgotten.
    void drop(const std::set<const HostedQuery*>& queries);
    // Forgets every folder and watch.
    void clear();
    size_t watchesHeld() const { return watcher_.watchCount(); }
    size_t bound() const { return bound_; }

  private:
    struct Folder {
        Group group;
        bool watched = false;
        bool covered = false;
        bool throughLink = false;
        Listing listing;
    };

    Group unionOf(const Group& held, const Group& entering);

    InotifyWatcher& watcher_;
    const size_t bound_;
    std::map<std::string, Folder> folders_;
    // The unions made, with the two groups they were made of, so that every folder the same
    // queries entered shares one group; dropped when they grow many.
    std::map<std::pair<const Members*, const Members*>, std::array<Group, 3>> unions_;
};

}  // namespace tavi
