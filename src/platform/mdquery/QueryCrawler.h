#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ThreadSafety.h"
#include "platform/mdquery/InotifyWatcher.h"
#include "platform/mdquery/MetadataItem.h"
#include "platform/mdquery/QueryExpression.h"
#include "platform/mdquery/TextContentCache.h"

namespace tavi {

// The gathering half of a metadata query, on a thread of its own: crawls the search scopes
// (never following a link, leaving out what the filter skips) and reports the matching items,
// then follows the scopes with inotify and reports every changed path as matching or not. When
// events were lost, the scopes are crawled again after the re-crawl interval (and again at that
// interval while watches cannot be placed), and the complete list of matches is reported.
class QueryCrawler {
  public:
    struct Report {
        enum class Kind { Gathered, GatheringDone, Changes, Recrawled };
        Kind kind = Kind::Gathered;
        std::vector<MetadataItem> matching;
        // Paths that no longer match, or are gone.
        std::vector<std::string> notMatching;
        // Folders that went away with everything below them.
        std::vector<std::string> goneTrees;
    };
    // Called on the crawler's thread.
    using Sink = std::function<void(Report)>;
    using PathFilter = std::function<bool(const std::string& path)>;

    struct Settings {
        std::shared_ptr<const QueryExpression> expression;
        // Empty: the whole file system.
        std::vector<std::string> scopes;
        // Answers true for paths that are neither reported nor entered.
        PathFilter skip;
        bool live = true;
        double recrawlIntervalSeconds = 60;
    };

    QueryCrawler(Settings settings, Sink sink);
    // Stops the thread.
    ~QueryCrawler();
    QueryCrawler(const QueryCrawler&) = delete;
    QueryCrawler& operator=(const QueryCrawler&) = delete;

    void start();
    // Asks the thread to end and waits for it.
    void stop();

  private:
    void run();
    void crawl(Report& report, bool flushWhileGoing);
    void crawlFolder(const std::string& folder, Report& report, bool flushWhileGoing);
    // Reports the path when it matches (and, with `reportMiss`, when it does not); answers
    // what it is, nothing when it is gone.
    std::optional<FileKind> consider(const std::string& path, Report& report, bool reportMiss);
    void followChanges();
    void recrawl();
    void handleEvents(std::vector<InotifyWatcher::Event> events);
    void deliver(Report& report, Report::Kind kind);
    bool skipped(const std::string& path) const;

    // Fixed before the thread starts.
    ANY_THREAD Settings settings_;
    ANY_THREAD const Sink sink_;
    ANY_THREAD const int wakeFd_;
    ANY_THREAD std::atomic<bool> stopping_{false};

    // The crawler's thread.
    OWNING_THREAD_ONLY TextContentCache textCache_;
    OWNING_THREAD_ONLY InotifyWatcher watcher_;
    OWNING_THREAD_ONLY bool eventsLost_ = false;

    // The thread that calls start() and stop().
    OWNING_THREAD_ONLY std::thread thread_;
};

}  // namespace tavi
