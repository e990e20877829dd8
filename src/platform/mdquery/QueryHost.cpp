#include "platform/mdquery/QueryHost.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <set>
#include <system_error>

#include "foundation/PathPrefix.h"
#include "foundation/QVRLog.h"
#include "platform/mdquery/PathUtilities.h"
#include "platform/mdquery/SearchStop.h"
#include "runtime/ThreadRecord.h"

namespace tavi {

namespace {

using Kind = HostedQuery::Report::Kind;

// Matches are handed over in small groups while a crawl goes on, so a query's first batch can
// be delivered early.
constexpr size_t kMatchesPerReport = 32;
// Without a wake descriptor the thread looks for work this often.
constexpr int kPollWithoutWakeMs = 250;
// Folders past the bound on watches are listed again this many at a time, a step apart, so that
// following them never takes the host's thread for long.
constexpr size_t kFoldersPerRelistStep = 64;
constexpr auto kRelistStep = std::chrono::milliseconds(100);
// Paths whose fed changes wait for the host's thread; past this many they count as lost.
constexpr size_t kMaxFedPaths = 100000;

const char kMaxUserWatchesFile[] = "/proc/sys/fs/inotify/max_user_watches";

std::optional<uint64_t> readMaxUserWatches() {
    uint64_t watches = 0;
    if (std::ifstream(kMaxUserWatchesFile) >> watches) return watches;
    return std::nullopt;
}

std::chrono::steady_clock::time_point secondsFromNow(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
}

int openFolderForListing(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Keeps the last word on each path; a path that appeared at some point is crawled when it is a
// folder.
void noteLatest(std::map<std::string, InotifyWatcher::Event>& latest, InotifyWatcher::Event event) {
    auto [entry, added] = latest.try_emplace(event.path, event);
    if (added) return;
    const bool appeared = entry->second.appeared || event.appeared;
    entry->second = std::move(event);
    entry->second.appeared = appeared && !entry->second.gone;
}

bool contains(const std::vector<HostedQuery*>& members, const HostedQuery* query) {
    return std::find(members.begin(), members.end(), query) != members.end();
}

// Nothing is missed where a path went away or was replaced by something else meanwhile.
bool isGone(int error) {
    return error == ENOENT || error == ENOTDIR;
}

bool mayNotBeRead(int error) {
    return error == EACCES || error == EPERM;
}

// Whether a symbolic link leads to a folder.
bool leadsToFolder(const MetadataItem& item) {
    struct stat info {};
    return item.facts().kind == FileKind::SymbolicLink &&
           stat(item.path().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Mutex gSharedOptionsLock;
std::optional<QueryHost::Options> gSharedOptions GUARDED_BY(gSharedOptionsLock) =
    QueryHost::Options();

QueryHost::Options takeSharedOptions() EXCLUDES(gSharedOptionsLock) {
    MutexLock guard(gSharedOptionsLock);
    QueryHost::Options options = std::move(*gSharedOptions);
    gSharedOptions.reset();
    return options;
}

}  // namespace

QueryHost& QueryHost::shared() {
    static QueryHost host(takeSharedOptions());
    return host;
}

bool QueryHost::setSharedOptions(Options options) {
    MutexLock guard(gSharedOptionsLock);
    if (!gSharedOptions) return false;
    gSharedOptions = std::move(options);
    return true;
}

void QueryHost::setSharedChangeFeed(std::shared_ptr<ChangeFeed> feed) {
    {
        MutexLock guard(gSharedOptionsLock);
        if (gSharedOptions) {
            gSharedOptions->changeFeed = std::move(feed);
            return;
        }
    }
    shared().setChangeFeed(std::move(feed));
}

QueryHost::QueryHost() : QueryHost(Options()) {}

QueryHost::QueryHost(Options options)
    : options_(std::move(options)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      textCache_(options_.textBudgetBytes, options_.openFile),
      folders_(watcher_, WatchedFolders::boundFor(options_.maxUserWatches
                                                      ? options_.maxUserWatches()
                                                      : readMaxUserWatches())) {
    if (!options_.openFolder) options_.openFolder = openFolderForListing;
    loader_ = textCache_.loader([this] { return stopping_ || (current_ && current_->stopped()); },
                                &textError_);
    setChangeFeed(std::exchange(options_.changeFeed, nullptr));
}

QueryHost::~QueryHost() {
    setChangeFeed(nullptr);
    stopping_ = true;
    wake();
    std::thread thread;
    {
        MutexLock lock(mutex_);
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
    if (wakeFd_ >= 0) close(wakeFd_);
}

void QueryHost::add(std::shared_ptr<HostedQuery> query) {
    std::string failure;
    {
        MutexLock lock(mutex_);
        failure = startThread();
        if (failure.empty()) incoming_.push_back(query);
    }
    if (failure.empty()) {
        wake();
        return;
    }
    QVRLogError("A query cannot be served: %s", failure.c_str());
    MutexLock use(query->useLock());
    query->pending().failure = failure;
    query->deliver(Kind::GatheringDone);
}

std::string QueryHost::startThread() {
    if (thread_.joinable()) {
        if (!threadEnding_) return "";
        // It has nothing left to do but return.
        thread_.join();
    }
    threadEnding_ = false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        return std::string("no thread for the query host: ") + e.what();
    }
    return "";
}

void QueryHost::remove(HostedQuery& query) {
    query.markStopped();
    wake();
    // Waits for a call into the query that is under way; the host looks at the flag before
    // each call.
    MutexLock use(query.useLock());
}

// The receiver is changed outside the host's lock, which the feed's calls into the host take.
void QueryHost::setChangeFeed(std::shared_ptr<ChangeFeed> feed) {
    std::shared_ptr<ChangeFeed> before;
    {
        MutexLock lock(mutex_);
        before = std::exchange(feed_, feed);
        if (before == feed) return;
        feedEnded_ = before != nullptr;
    }
    if (before) before->setReceiver(nullptr);
    if (feed) feed->setReceiver(this);
    wake();
}

void QueryHost::changed(std::vector<InotifyWatcher::Event> events) {
    {
        MutexLock lock(mutex_);
        // A path that keeps changing waits once.
        for (auto& event : events) {
            if (fed_.size() >= kMaxFedPaths && !fed_.count(event.path)) {
                fedLost_ = true;
                continue;
            }
            noteLatest(fed_, std::move(event));
        }
    }
    wake();
}

void QueryHost::lost() {
    {
        MutexLock lock(mutex_);
        fedLost_ = true;
    }
    wake();
}

void QueryHost::ended() {
    {
        MutexLock lock(mutex_);
        feedEnded_ = true;
    }
    wake();
}

// A feed that ended leaves the folders it covered unfollowed: they are crawled again at once,
// with watches.
void QueryHost::takeFed() {
    std::map<std::string, InotifyWatcher::Event> fed;
    bool lost, ended;
    {
        MutexLock lock(mutex_);
        fed = std::exchange(fed_, {});
        lost = std::exchange(fedLost_, false);
        ended = std::exchange(feedEnded_, false);
    }
    if (ended) {
        following_.reset();
        if (folders_.anyCovered()) recrawlAt_ = std::chrono::steady_clock::now();
    }
    // What was fed while no query was served concerns none.
    if (queries_.empty()) return;
    if (lost) {
        QVRLogWarning("File-system events were lost; the queries search again");
        for (const auto& query : queries_) scheduleRecrawl(*query);
    }
    std::vector<InotifyWatcher::Event> events;
    for (auto& [path, event] : fed) events.push_back(std::move(event));
    if (!events.empty()) handleEvents(std::move(events));
}

void QueryHost::followScopes() {
    {
        MutexLock lock(mutex_);
        following_ = feed_;
    }
    if (!following_) return;
    std::set<std::string> scopes;
    for (const auto& query : queries_) {
        if (!query->settings().live || query->stopped()) continue;
        scopes.insert(query->settings().scopes.begin(), query->settings().scopes.end());
    }
    // A scope below another adds nothing to follow, and each costs the feed a comparison per
    // change.
    std::vector<std::string> outermost;
    for (const auto& scope : scopes) {
        if (std::none_of(outermost.begin(), outermost.end(),
                         [&](const std::string& outer) { return pathHasPrefix(scope, outer); }))
            outermost.push_back(scope);
    }
    following_->follow(outermost);
}

// A scope reached through a symbolic link is named by the feed by where it leads.
bool QueryHost::isCovered(const Folder& folder) const {
    return following_ && !folder.throughLink && following_->covers(folder.path);
}

void QueryHost::wake() {
    const uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

void QueryHost::run() {
    ThreadRecord::current()->setName("mdquery");
    while (!stopping_) {
        takeIncoming();
        dropFinished();
        takeFed();
        if (queries_.empty()) {
            // Nothing to feed until a query comes. Told before the thread is ending, which
            // add() waits for while it holds the lock that the feed's calls take.
            if (following_) following_->follow({});
            following_.reset();
            if (endWhenIdle()) return;
        }
        Members fresh;
        for (const auto& query : queries_) {
            if (!query->gathered) fresh.push_back(query.get());
        }
        if (!fresh.empty()) {
            gather(fresh);
        } else if (isDue(recrawlAt_)) {
            recrawl();
        } else if (isDue(relistAt_)) {
            relistPastBound();
        } else {
            waitForWork();
        }
    }
}

// A process without queries keeps no thread for them.
bool QueryHost::endWhenIdle() {
    MutexLock lock(mutex_);
    if (!incoming_.empty()) return false;
    threadEnding_ = true;
    return true;
}

void QueryHost::takeIncoming() {
    MutexLock lock(mutex_);
    for (auto& query : incoming_) queries_.push_back(std::move(query));
    incoming_.clear();
}

bool QueryHost::isDue(const std::optional<std::chrono::steady_clock::time_point>& at) {
    return at && std::chrono::steady_clock::now() >= *at;
}

// Stopped queries leave the folders they entered, whose watches go with their last query; a
// query that is not live is done once gathered.
void QueryHost::dropFinished() {
    std::set<const HostedQuery*> finished;
    for (const auto& query : queries_) {
        if (query->stopped() || (query->gathered && !query->settings().live))
            finished.insert(query.get());
    }
    if (finished.empty()) return;
    folders_.drop(finished);
    std::erase_if(queries_, [&](const std::shared_ptr<HostedQuery>& query) {
        return finished.count(query.get()) > 0;
    });
}

void QueryHost::gather(const Members& fresh) {
    followScopes();
    walk(fresh, Kind::Gathered);
    if (stopping_) return;
    for (HostedQuery* query : fresh) {
        query->gathered = true;
        deliverTo(*query, Kind::GatheringDone);
    }
}

// Everything is crawled afresh and reported in full: events were lost, watches could not be
// placed or a folder could not be read.
void QueryHost::recrawl() {
    recrawlAt_.reset();
    relistAt_.reset();
    relistLeft_.clear();
    folders_.clear();
    Members live;
    for (const auto& query : queries_) {
        query->pending() = HostedQuery::Report();
        if (query->gathered && !query->stopped()) live.push_back(query.get());
    }
    followScopes();
    walk(live, Kind::Recrawling);
    if (stopping_) return;
    for (HostedQuery* query : live) deliverTo(*query, Kind::Recrawled);
}

void QueryHost::scheduleRecrawl(const HostedQuery& query) {
    const auto at = secondsFromNow(query.settings().recrawlIntervalSeconds);
    if (!recrawlAt_ || at < *recrawlAt_) recrawlAt_ = at;
}

void QueryHost::waitForWork() {
    int timeout = -1;
    for (const auto& at : {recrawlAt_, relistAt_}) {
        if (!at) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *at - std::chrono::steady_clock::now());
        const int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    if (wakeFd_ < 0) timeout = timeout < 0 ? kPollWithoutWakeMs : std::min(timeout, kPollWithoutWakeMs);
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {watcher_.fd(), POLLIN, 0}};
    if (poll(fds, 2, timeout) <= 0 || stopping_) return;
    if (fds[0].revents & POLLIN) {
        uint64_t count;
        (void)!read(wakeFd_, &count, sizeof count);
    }
    if (!(fds[1].revents & POLLIN)) return;
    bool overflowed = false;
    auto events = watcher_.readEvents(overflowed);
    if (overflowed) {
        QVRLogWarning("File-system events were lost; the queries search again");
        for (const auto& query : queries_) scheduleRecrawl(*query);
    }
    handleEvents(std::move(events));
}

QueryHost::Walk QueryHost::walkFor(const Members& queries, PartsAs partsAs) {
    Walk walk;
    walk.partsAs = partsAs;
    for (HostedQuery* query : queries) {
        for (const auto& scope : query->settings().scopes) {
            walk.queriesOfScope[scope].push_back(query);
        }
    }
    return walk;
}

// Shortest first, so that a scope below another ("/" holds them all) is reached from it, once
// for all their queries. One that is not reached (the queries' filters leave out a folder on
// the way, or one could not be read) is walked from itself.
void QueryHost::walk(const Members& queries, PartsAs partsAs) {
    Walk walk = walkFor(queries, partsAs);
    std::vector<std::string> scopes;
    for (const auto& [scope, members] : walk.queriesOfScope) scopes.push_back(scope);
    std::sort(scopes.begin(), scopes.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    const Group none = std::make_shared<const Members>();
    for (const auto& scope : scopes) {
        if (stopping_) return;
        if (walk.reached.count(scope)) continue;
        considerEntry(walk, scope, none);
        visit(walk);
    }
}

// Breadth first.
void QueryHost::visit(Walk& walk) {
    while (!walk.toVisit.empty() && !stopping_) {
        const Folder folder = std::move(walk.toVisit.front());
        walk.toVisit.pop_front();
        listFolder(walk, folder);
        if (walk.partsAs) flushGathered(*folder.group, *walk.partsAs);
    }
}

// Each folder is watched before it is listed, so nothing created meanwhile is missed.
void QueryHost::listFolder(Walk& walk, const Folder& folder) {
    Members members;
    for (HostedQuery* query : *folder.group) {
        if (!query->stopped()) members.push_back(query);
    }
    if (members.empty()) return;
    enterFolder(folder);
    const int fd = openForListing(folder.path, folder.throughLink);
    DIR* directory = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!directory) {
        const int error = errno;
        if (fd >= 0) close(fd);
        noteUnreadable("the folder", folder.path, "opened", error, members);
        return;
    }
    int error = 0;
    while (!stopping_) {
        const dirent* entry = nextEntry(directory);
        if (!entry) {
            error = errno;
            break;
        }
        considerEntry(walk, joinPath(folder.path, entry->d_name), folder.group);
    }
    closedir(directory);
    if (error != 0) noteUnreadable("the folder", folder.path, "listed", error, members);
}

void QueryHost::considerEntry(Walk& walk, const std::string& path, const Group& inside) {
    Members candidates = *inside;
    if (const auto scoped = walk.queriesOfScope.find(path); scoped != walk.queriesOfScope.end()) {
        walk.reached.insert(path);
        for (HostedQuery* query : scoped->second) {
            if (!contains(candidates, query)) candidates.push_back(query);
        }
    }
    std::optional<MetadataItem> item;
    int error = 0;
    bool examined = false;
    Members entering, unexamined;
    for (HostedQuery* query : candidates) {
        MutexLock use(query->useLock());
        if (query->stopped() || query->skips(path)) continue;
        if (!examined) {
            item = MetadataItem::itemAtPath(path, loader_);
            error = errno;
            examined = true;
        }
        if (!item) {
            unexamined.push_back(query);
            continue;
        }
        const bool atScope = !contains(*inside, query);
        // A scope that is a link to a folder is that folder for the query whose scope it is.
        const bool isFolder = item->facts().kind == FileKind::Directory ||
                              (atScope && leadsToFolder(*item));
        // A scope's own folder is entered, not reported, by the query whose scope it is.
        if (!isFolder || !atScope) tryItem(*query, *item, false);
        if (isFolder) entering.push_back(query);
    }
    if (!unexamined.empty()) noteUnreadable("the item", path, "examined", error, unexamined);
    if (entering.empty()) return;
    const Group group =
        entering == *inside ? inside : std::make_shared<const Members>(std::move(entering));
    walk.toVisit.push_back({path, group, item->facts().kind == FileKind::SymbolicLink});
}

void QueryHost::tryItem(HostedQuery& query, const MetadataItem& item, bool reportMiss) {
    current_ = &query;
    textError_ = 0;
    bool matches;
    {
        const SearchStop stop([this, &query] { return stopping_ || query.stopped(); });
        matches = query.matches(item);
    }
    current_ = nullptr;
    // A stop in the middle of a text leaves the answer unknown, and nobody asks any more.
    if (query.stopped()) return;
    // So does a text that could not be read: the query neither gains nor loses the item.
    if (textError_ != 0 &&
        !noteUnreadable("the file", item.path(), "read", textError_, {&query})) {
        return;
    }
    if (matches) {
        query.pending().matching.push_back(item);
    } else if (reportMiss) {
        query.pending().notMatching.push_back(item.path());
    }
}

// A trailing slash has open follow a symbolic link, while the path keeps its name.
int QueryHost::openForListing(const std::string& path, bool throughLink) const {
    return options_.openFolder(throughLink ? path + "/" : path);
}

// Kept once for all the live queries that enter it. A folder past the bound on watches is
// listed now, before the walk lists it, and again at a bounded pace later.
void QueryHost::enterFolder(const Folder& folder) {
    const Members& group = *folder.group;
    if (std::none_of(group.begin(), group.end(),
                     [](const HostedQuery* query) { return query->settings().live; }))
        return;
    const bool covered = !folders_.membersOf(folder.path) && isCovered(folder);
    const auto entered = folders_.enter(folder.path, folder.group, folder.throughLink, covered);
    if (entered == WatchedFolders::Entered::Watched || entered == WatchedFolders::Entered::Covered)
        return;
    auto* listing = folders_.lastListing(folder.path);
    if (entered == WatchedFolders::Entered::NewPastBound && listing) {
        const int fd = openForListing(folder.path, folder.throughLink);
        if (fd >= 0) *listing = WatchedFolders::listingOf(fd).value_or(WatchedFolders::Listing());
    }
    notePastBound(folder.path, folder.group);
    if (!relistAt_) relistAt_ = secondsFromNow(options_.relistSeconds);
}

// Once for each query, by name: the service's sets start a query of the same name at each run.
// The folders a group enters are told once for all of them.
void QueryHost::notePastBound(const std::string& folder, const Group& members) {
    if (members == lastGroupPastBound_) return;
    lastGroupPastBound_ = members;
    for (const HostedQuery* query : *members) {
        if (!query->settings().live || query->stopped()) continue;
        const std::string& name = query->settings().name;
        if (!namesPastBound_.insert(name).second) continue;
        QVRLogWarning(
            "The folders of %s past the bound of %zu inotify watches, from %s on, are followed "
            "by listing them again every %g s",
            name.c_str(), folders_.bound(), QVRLogName(folder).c_str(), options_.relistSeconds);
    }
}

// A round lists every folder past the bound, a step of them at a time; the next round waits.
void QueryHost::relistPastBound() {
    relistAt_.reset();
    if (relistLeft_.empty()) relistLeft_ = folders_.foldersPastBound();
    std::vector<InotifyWatcher::Event> events;
    for (size_t listed = 0; listed < kFoldersPerRelistStep && !relistLeft_.empty(); ++listed) {
        const std::string folder = std::move(relistLeft_.back());
        relistLeft_.pop_back();
        relistFolder(folder, events);
        if (stopping_) return;
    }
    handleEvents(std::move(events));
    if (!relistLeft_.empty()) {
        relistAt_ = std::chrono::steady_clock::now() + kRelistStep;
    } else if (!folders_.foldersPastBound().empty()) {
        relistAt_ = secondsFromNow(options_.relistSeconds);
    }
}

// The differences from the last listing are handled as the kernel's events would be. A folder
// that a watch has come free for is watched before it is listed, so nothing is missed.
void QueryHost::relistFolder(const std::string& folder,
                             std::vector<InotifyWatcher::Event>& events) {
    WatchedFolders::Listing* kept = folders_.lastListing(folder);
    if (!kept) return;
    const WatchedFolders::Listing last = std::move(*kept);
    folders_.promote(folder);
    const int fd = openForListing(folder, folders_.isThroughLink(folder));
    std::optional<WatchedFolders::Listing> now;
    if (fd >= 0) now = WatchedFolders::listingOf(fd);
    if (!now) {
        const int error = errno;
        if (auto* again = folders_.lastListing(folder)) *again = last;
        if (isGone(error)) {
            events.push_back({folder, true, true, false});
        } else if (const auto* members = folders_.membersOf(folder)) {
            noteUnreadable("the folder", folder, fd < 0 ? "opened" : "listed", error, *members);
        }
        return;
    }
    const auto byName = [](const WatchedFolders::Entry& a, const WatchedFolders::Entry& b) {
        return a.name < b.name;
    };
    auto old = last.begin();
    for (const auto& entry : *now) {
        for (; old != last.end() && byName(*old, entry); ++old) {
            events.push_back({joinPath(folder, old->name), old->isDirectory, true, false});
        }
        const bool known = old != last.end() && old->name == entry.name;
        if (!known || old->stamp != entry.stamp || old->isDirectory != entry.isDirectory)
            events.push_back({joinPath(folder, entry.name), entry.isDirectory, false, !known});
        if (known) ++old;
    }
    for (; old != last.end(); ++old) {
        events.push_back({joinPath(folder, old->name), old->isDirectory, true, false});
    }
    if (auto* again = folders_.lastListing(folder)) *again = std::move(*now);
}

// Only what went away meanwhile or what the service may not read is left out, and said so in
// the log; any other failure (no descriptor or memory, an I/O error, a name too long) makes the
// search incomplete, which its queries are told, and a live query searches again later.
bool QueryHost::noteUnreadable(std::string_view kind, const std::string& path,
                               std::string_view failed, int error, const Members& members) {
    const std::string cause = std::system_category().message(error);
    const std::string what = std::string(kind) + " " + QVRLogName(path);
    if (isGone(error) || mayNotBeRead(error)) {
        QVRLog("Skipping %s, which %s: %s", what.c_str(),
               isGone(error) ? "is not there" : "may not be read", cause.c_str());
        return true;
    }
    const std::string reason = what + " could not be " + std::string(failed) + ": " + cause;
    QVRLogError("A search is incomplete: %s", reason.c_str());
    for (HostedQuery* query : members) {
        if (query->pending().failure.empty()) query->pending().failure = reason;
        if (query->settings().live) scheduleRecrawl(*query);
    }
    return false;
}

void QueryHost::flushGathered(const Members& members, Kind kind) {
    for (HostedQuery* query : members) {
        if (query->pending().matching.size() < kMatchesPerReport) continue;
        MutexLock use(query->useLock());
        query->deliverMatching(kind);
    }
}

void QueryHost::deliverTo(HostedQuery& query, Kind kind) {
    MutexLock use(query.useLock());
    query.deliver(kind);
}

void QueryHost::handleEvents(std::vector<InotifyWatcher::Event> events) {
    std::map<std::string, InotifyWatcher::Event> latest;
    for (auto& event : events) noteLatest(latest, std::move(event));
    for (const auto& [path, event] : latest) {
        if (stopping_) return;
        const Members concerned = concernedBy(path);
        if (concerned.empty()) continue;
        if (event.gone) {
            noteGone(path, event.isDirectory, concerned);
        } else {
            noteChanged(path, event.appeared, concerned);
        }
    }
    for (const auto& query : queries_) {
        if (query->gathered && query->hasPendingChanges()) deliverTo(*query, Kind::Changes);
    }
}

// The queries that entered the path's folder or the path itself, or whose scope it is.
QueryHost::Members QueryHost::concernedBy(const std::string& path) const {
    Members concerned;
    for (const std::string& folder : {parentOf(path), path}) {
        if (const Members* members = folders_.membersOf(folder))
            concerned.insert(concerned.end(), members->begin(), members->end());
    }
    for (const auto& query : queries_) {
        if (query->isScope(path)) concerned.push_back(query.get());
    }
    std::erase_if(concerned, [](const HostedQuery* query) {
        return !query->gathered || query->stopped() || !query->settings().live;
    });
    std::sort(concerned.begin(), concerned.end());
    concerned.erase(std::unique(concerned.begin(), concerned.end()), concerned.end());
    return concerned;
}

void QueryHost::noteGone(const std::string& path, bool isDirectory, const Members& concerned) {
    for (HostedQuery* query : concerned) {
        MutexLock use(query->useLock());
        if (query->stopped() || query->skips(path)) continue;
        if (isDirectory) query->pending().goneTrees.push_back(path);
        query->pending().notMatching.push_back(path);
    }
    if (isDirectory) folders_.forgetTree(path);
}

void QueryHost::noteChanged(const std::string& path, bool appeared, const Members& concerned) {
    const auto item = MetadataItem::itemAtPath(path, loader_);
    const int error = errno;
    Members entering;
    for (HostedQuery* query : concerned) {
        MutexLock use(query->useLock());
        if (query->stopped() || query->skips(path)) continue;
        // An item that could not be examined keeps its place unless it is gone or left out.
        if (!item) {
            if (isGone(error) || noteUnreadable("the item", path, "examined", error, {query}))
                query->pending().notMatching.push_back(path);
            continue;
        }
        tryItem(*query, *item, true);
        if (appeared && item->facts().kind == FileKind::Directory) entering.push_back(query);
    }
    if (entering.empty()) return;
    Walk walk = walkFor(entering, std::nullopt);
    walk.toVisit.push_back({path, std::make_shared<const Members>(std::move(entering))});
    visit(walk);
}

}  // namespace tavi
