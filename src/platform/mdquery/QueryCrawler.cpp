/*
 * Serves one query from a thread of its own: run() crawls every scope breadth first, handing
 * matches to the sink in groups, reports that gathering is done and, when live, follows inotify
 * events, folding each batch to the last event per path. Lost events or failed watches give poll a
 * finite timeout, after which all scopes are crawled afresh and reported whole. stop() raises the
 * flag, writes the wake descriptor and joins the thread.
 */
#include "platform/mdquery/QueryCrawler.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <map>

#include "foundation/QVRLog.h"
#include "platform/mdquery/PathUtilities.h"
#include "runtime/ThreadRecord.h"

namespace tavi {

namespace {

// Matches are handed over in small groups while a crawl goes on, so the query's first batch
// can be delivered early.
constexpr size_t kMatchesPerReport = 32;

}  // namespace

QueryCrawler::QueryCrawler(Settings settings, Sink sink)
    : settings_(std::move(settings)), sink_(std::move(sink)), wakeFd_(eventfd(0, EFD_CLOEXEC)) {
    // No scopes means the whole file system, searched from the root.
    if (settings_.scopes.empty()) settings_.scopes.push_back("/");
}

QueryCrawler::~QueryCrawler() {
    // Joined first, since the thread polls the wake descriptor.
    stop();
    if (wakeFd_ >= 0) close(wakeFd_);
}

void QueryCrawler::start() {
    thread_ = std::thread([this] { run(); });
}

void QueryCrawler::stop() {
    // Set before the write, so the woken loop sees the flag and returns.
    stopping_ = true;
    const uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

bool QueryCrawler::skipped(const std::string& path) const {
    return settings_.skip && settings_.skip(path);
}

void QueryCrawler::run() {
    ThreadRecord::current()->setName("mdquery");
    Report report;
    crawl(report, true);
    // A stopped crawl is not announced as done.
    if (stopping_) return;
    deliver(report, Report::Kind::GatheringDone);
    if (settings_.live) followChanges();
}

void QueryCrawler::deliver(Report& report, Report::Kind kind) {
    report.kind = kind;
    sink_(std::move(report));
    // Reset after the move, so the next matches start a fresh batch.
    report = Report();
}

void QueryCrawler::crawl(Report& report, bool flushWhileGoing) {
    for (const auto& scope : settings_.scopes) {
        if (stopping_) return;
        if (skipped(scope)) continue;
        const auto item = MetadataItem::itemAtPath(scope);
        if (!item) continue;
        if (item->facts().kind == FileKind::Directory) {
            crawlFolder(scope, report, flushWhileGoing);
        } else {
            // A scope that is not a folder is tested alone and never entered.
            consider(scope, report, false);
        }
    }
}

// Breadth first; each folder is watched before it is listed, so nothing created meanwhile is
// missed.
void QueryCrawler::crawlFolder(const std::string& folder, Report& report, bool flushWhileGoing) {
    std::deque<std::string> toVisit = {folder};
    while (!toVisit.empty() && !stopping_) {
        const std::string current = std::move(toVisit.front());
        toVisit.pop_front();
        // A failed watch counts as lost events, so a re-crawl follows after the interval.
        if (settings_.live && !watcher_.watchDirectory(current)) eventsLost_ = true;
        // O_NOFOLLOW fails on a symbolic link, so links are never walked.
        const int fd = open(current.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* directory = fdopendir(fd);
        if (!directory) {
            // Only a successful fdopendir takes over the descriptor; closedir closes it later.
            close(fd);
            continue;
        }
        while (const dirent* entry = readdir(directory)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = joinPath(current, name);
            if (skipped(path)) continue;
            // Queued folders are listed after their siblings; an item that cannot be examined is
            // not entered.
            if (consider(path, report, false) == FileKind::Directory) toVisit.push_back(path);
            if (stopping_) break;
        }
        closedir(directory);
        // Flushed per folder, so a batch may hold more than 32: a folder with 40 matches is sent
        // as one report of 40.
        if (flushWhileGoing && report.matching.size() >= kMatchesPerReport) {
            deliver(report, Report::Kind::Gathered);
        }
    }
}

std::optional<FileKind> QueryCrawler::consider(const std::string& path, Report& report,
                                               bool reportMiss) {
    const auto item = MetadataItem::itemAtPath(path, textCache_.loader());
    // Misses are reported only when asked, so a changed file that stops matching is withdrawn.
    if (item && settings_.expression->matches(*item)) {
        report.matching.push_back(*item);
    } else if (reportMiss) {
        report.notMatching.push_back(path);
    }
    if (!item) return std::nullopt;
    return item->facts().kind;
}

void QueryCrawler::followChanges() {
    while (!stopping_) {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {watcher_.fd(), POLLIN, 0}};
        // Example: 60 s waits 60000 ms; without lost events poll waits without end.
        const int timeout =
            eventsLost_ ? static_cast<int>(std::ceil(settings_.recrawlIntervalSeconds * 1000)) : -1;
        const int ready = poll(fds, watcher_.fd() >= 0 ? 2 : 1, timeout);
        if (stopping_) return;
        // A timeout happens only while events are lost, and it starts the re-crawl.
        if (ready == 0) {
            recrawl();
        } else if (ready > 0 && (fds[1].revents & POLLIN)) {
            bool overflowed = false;
            auto events = watcher_.readEvents(overflowed);
            if (overflowed) {
                QVRLogWarning("File-system events were lost; searching again in %g s",
                              settings_.recrawlIntervalSeconds);
                eventsLost_ = true;
            }
            handleEvents(std::move(events));
        }
    }
}

void QueryCrawler::recrawl() {
    // Cleared first so that a watch failing during this crawl sets it again; watches are placed
    // afresh as folders are listed.
    eventsLost_ = false;
    watcher_.unwatchAll();
    Report report;
    crawl(report, false);
    if (stopping_) return;
    deliver(report, Report::Kind::Recrawled);
}

void QueryCrawler::handleEvents(std::vector<InotifyWatcher::Event> events) {
    // The last word on each path counts; a path that appeared at some point is crawled when it
    // is a folder.
    std::map<std::string, InotifyWatcher::Event> latest;
    for (auto& event : events) {
        if (skipped(event.path)) continue;
        // Example: created then modified stays appeared; created then deleted ends gone and not
        // appeared.
        auto [entry, added] = latest.try_emplace(event.path, event);
        if (!added) {
            const bool appeared = entry->second.appeared || event.appeared;
            entry->second = event;
            entry->second.appeared = appeared && !event.gone;
        }
    }
    Report report;
    for (const auto& [path, event] : latest) {
        if (event.gone) {
            // A gone folder also drops its watches for everything below it, and every gone path is
            // withdrawn.
            if (event.isDirectory) {
                watcher_.unwatchTree(path);
                report.goneTrees.push_back(path);
            }
            report.notMatching.push_back(path);
            continue;
        }
        const auto kind = consider(path, report, true);
        // A new folder is crawled here, since files may have been created in it before its watch
        // was placed.
        if (kind == FileKind::Directory && event.appeared) crawlFolder(path, report, false);
    }
    // Every path that was not skipped adds an entry, so only an all-skipped batch sends nothing.
    if (!report.matching.empty() || !report.notMatching.empty() || !report.goneTrees.empty()) {
        deliver(report, Report::Kind::Changes);
    }
}

}  // namespace tavi
