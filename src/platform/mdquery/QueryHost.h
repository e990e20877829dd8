#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/ThreadSafety.h"
#include "platform/mdquery/ChangeFeed.h"
#include "platform/mdquery/HostedQuery.h"
#include "platform/mdquery/InotifyWatcher.h"
#include "platform/mdquery/TextContentCache.h"
#include "platform/mdquery/WatchedFolders.h"

namespace tavi {

// Where the process's metadata queries are served, as a platform's metadata service serves
// many: one thread, one inotify instance whose watches the queries share (a folder is kept once
// for all the queries that entered it, and watched once; past the bound on watches it is listed
// again at a bounded pace instead), and one text cache whose budget bounds the text that content
// searches keep. A crawl serves every query whose scopes reach the folder it lists: each item is
// examined once and tried against each of those queries, so many queries over the same folders
// cost about one crawl. Queries that arrive during a crawl are gathered together by the next.
//
// Where the process has a change feed that sees whole file systems (ChangeFeed.h), the folders
// it covers are followed through it and hold no inotify watch; a folder it does not cover is
// watched as above, and when the feed ends, everything is crawled again with watches.
//
// add(), remove() and setChangeFeed() may come from any thread; everything else runs on the
// host's thread.
class QueryHost : private ChangeFeed::Receiver {
  public:
    // Opens a folder for listing: a descriptor, or -1 with errno set. Tests put failures here.
    using FolderOpener = std::function<int(const std::string& path)>;
    // The user's inotify budget (fs.inotify.max_user_watches); nothing when it cannot be read.
    using WatchBudget = std::function<std::optional<uint64_t>()>;
    struct Options {
        size_t textBudgetBytes = TextContentCache::kDefaultCapacity;
        FolderOpener openFolder;
        // Opens a file whose text a content search reads.
        TextContentCache::Opener openFile;
        // Tests lower the budget, and with it the bound on watches, here.
        WatchBudget maxUserWatches = {};
        // How long the folders past the bound on watches wait between two listings.
        double relistSeconds = 60;
        // The change feed the host starts with (setChangeFeed).
        std::shared_ptr<ChangeFeed> changeFeed;
    };

    // The process's host.
    static QueryHost& shared();
    // The options the process's host is made with; answers false once it was made. Tests put
    // failures in its opener before the process's first query.
    static bool setSharedOptions(Options options);
    // The process's host follows folders through `feed` (setChangeFeed), from its making on
    // when it is not made yet.
    static void setSharedChangeFeed(std::shared_ptr<ChangeFeed> feed);
    QueryHost();
    explicit QueryHost(Options options);
    // Ends the host's work at once, in the middle of a crawl or of a text, and its thread.
    ~QueryHost() override;
    QueryHost(const QueryHost&) = delete;
    QueryHost& operator=(const QueryHost&) = delete;

    // Serves the query from now on; the thread runs while there are queries. A thread that
    // cannot be had ends the query's gathering with that failure.
    void add(std::shared_ptr<HostedQuery> query) EXCLUDES(mutex_);
    // Once this returns, the host calls the query no more.
    void remove(HostedQuery& query);
    size_t textBytesHeld() const { return textCache_.bytesHeld(); }
    // The feed that folders are followed through from the next crawl on; nullptr: none, and
    // folders it covered are crawled again with watches. Called by one thread at a time.
    void setChangeFeed(std::shared_ptr<ChangeFeed> feed) EXCLUDES(mutex_);

  private:
    using Members = std::vector<HostedQuery*>;
    using Group = std::shared_ptr<const Members>;
    struct Folder {
        std::string path;
        // The queries that entered it.
        Group group;
        // A search scope that is a symbolic link to a folder: listed and watched through it.
        bool throughLink = false;
    };
    // One crawl on behalf of several queries.
    struct Walk {
        std::unordered_map<std::string, Members> queriesOfScope;
        std::deque<Folder> toVisit;
        // The scopes it came to.
        std::unordered_set<std::string> reached;
        // The kind of report that hands on matches while the walk goes; none: they wait.
        std::optional<HostedQuery::Report::Kind> partsAs;
    };

    // An empty answer when the thread runs.
    std::string startThread() REQUIRES(mutex_);
    void wake();
    void run();
    void takeIncoming() EXCLUDES(mutex_);
    bool endWhenIdle() EXCLUDES(mutex_);
    void dropFinished();
    void gather(const Members& fresh);
    void recrawl();
    void scheduleRecrawl(const HostedQuery& query);
    void waitForWork();
    static bool isDue(const std::optional<std::chrono::steady_clock::time_point>& at);

    using PartsAs = std::optional<HostedQuery::Report::Kind>;
    static Walk walkFor(const Members& queries, PartsAs partsAs);
    void walk(const Members& queries, PartsAs partsAs);
    void visit(Walk& walk);
    void listFolder(Walk& walk, const Folder& folder);
    // Tries the item at `path` for the queries that entered its folder and those whose scope it
    // is; queues it for those that enter it when it is a folder.
    void considerEntry(Walk& walk, const std::string& path, const Group& inside);
    void tryItem(HostedQuery& query, const MetadataItem& item, bool reportMiss)
        REQUIRES(query.useLock());
    // `throughLink`: the path is a symbolic link to the folder, followed.
    int openForListing(const std::string& path, bool throughLink) const;
    void enterFolder(const Folder& folder);
    void notePastBound(const std::string& folder, const Group& members);
    void relistPastBound();
    // Adds what changed in the folder since its last listing to `events`.
    void relistFolder(const std::string& folder, std::vector<InotifyWatcher::Event>& events);
    // Says why `path` could not be read. Answers true when the path is left out of the search
    // (it went away, or may not be read); otherwise the members' search is incomplete.
    bool noteUnreadable(std::string_view kind, const std::string& path, std::string_view failed,
                        int error, const Members& members);
    void flushGathered(const Members& members, HostedQuery::Report::Kind kind);
    static void deliverTo(HostedQuery& query, HostedQuery::Report::Kind kind);

    // ChangeFeed::Receiver, on the feed's thread: noted for the host's thread.
    void changed(std::vector<InotifyWatcher::Event> events) override EXCLUDES(mutex_);
    void lost() override EXCLUDES(mutex_);
    void ended() override EXCLUDES(mutex_);
    void takeFed() EXCLUDES(mutex_);
    // Tells the feed the scopes of the live queries before a crawl, which then leaves the
    // folders the feed covers unwatched.
    void followScopes() EXCLUDES(mutex_);
    bool isCovered(const Folder& folder) const;

    void handleEvents(std::vector<InotifyWatcher::Event> events);
    Members concernedBy(const std::string& path) const;
    void noteGone(const std::string& path, bool isDirectory, const Members& concerned);
    void noteChanged(const std::string& path, bool appeared, const Members& concerned);

    ANY_THREAD Options options_;
    ANY_THREAD const int wakeFd_;
    ANY_THREAD std::atomic<bool> stopping_{false};
    ANY_THREAD TextContentCache textCache_;

    Mutex mutex_;
    std::vector<std::shared_ptr<HostedQuery>> incoming_ GUARDED_BY(mutex_);
    std::thread thread_ GUARDED_BY(mutex_);
    // The thread found no query left and is returning.
    bool threadEnding_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<ChangeFeed> feed_ GUARDED_BY(mutex_);
    // What the feed said since the host's thread last looked: the last word on each path.
    std::map<std::string, InotifyWatcher::Event> fed_ GUARDED_BY(mutex_);
    bool fedLost_ GUARDED_BY(mutex_) = false;
    bool feedEnded_ GUARDED_BY(mutex_) = false;

    // The host's thread.
    OWNING_THREAD_ONLY std::vector<std::shared_ptr<HostedQuery>> queries_;
    OWNING_THREAD_ONLY InotifyWatcher watcher_;
    OWNING_THREAD_ONLY WatchedFolders folders_;
    // The feed told the scopes at the last crawl; none once it ended.
    OWNING_THREAD_ONLY std::shared_ptr<ChangeFeed> following_;
    OWNING_THREAD_ONLY std::optional<std::chrono::steady_clock::time_point> recrawlAt_;
    // The next listing of folders past the bound, and those left of the round under way.
    OWNING_THREAD_ONLY std::optional<std::chrono::steady_clock::time_point> relistAt_;
    OWNING_THREAD_ONLY std::vector<std::string> relistLeft_;
    // The queries whose folders past the bound were logged, by name: once each.
    OWNING_THREAD_ONLY std::unordered_set<std::string> namesPastBound_;
    OWNING_THREAD_ONLY Group lastGroupPastBound_;
    // The query whose expression is being tried: its stop ends the text being read.
    OWNING_THREAD_ONLY HostedQuery* current_ = nullptr;
    OWNING_THREAD_ONLY MetadataItem::TextLoader loader_;
    // Why the loader's last text could not be read; 0 when it could.
    OWNING_THREAD_ONLY int textError_ = 0;
};

}  // namespace tavi
