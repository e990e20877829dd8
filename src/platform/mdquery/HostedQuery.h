#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/ThreadSafety.h"
#include "platform/mdquery/MetadataItem.h"
#include "platform/mdquery/QueryExpression.h"

namespace tavi {

// One query as the query host (QueryHost.h) serves it: what it searches, where its reports go,
// and the host's bookkeeping for it. The host crawls the search scopes (following no link but a
// scope's own, leaving out what the filter skips) and reports the matching items, then follows
// the scopes and reports every changed path as matching or not. When events were lost, or a
// folder or file could not be read (QueryHost::noteUnreadable), the scopes are crawled again
// after the re-crawl interval and the complete list of matches is reported.
class HostedQuery {
  public:
    struct Report {
        // A re-crawl hands on its matches as Recrawling reports while it goes, and ends with
        // Recrawled.
        enum class Kind { Gathered, GatheringDone, Changes, Recrawling, Recrawled };
        Kind kind = Kind::Gathered;
        std::vector<MetadataItem> matching;
        // Paths that no longer match, or are gone.
        std::vector<std::string> notMatching;
        // Folders that went away with everything below them.
        std::vector<std::string> goneTrees;
        // Why the search behind this report is incomplete (a folder or a file that could not be
        // read for another reason than being gone or not allowed); empty when it is complete.
        std::string failure;
    };
    // Called on the host's thread.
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
        // What the query is called in log lines.
        std::string name = "a query";
    };

    HostedQuery(Settings settings, Sink sink);
    HostedQuery(const HostedQuery&) = delete;
    HostedQuery& operator=(const HostedQuery&) = delete;

    const Settings& settings() const { return settings_; }
    bool isScope(const std::string& path) const;

    // The half of a stop that never waits: the host's work for the query ends at its next
    // look at this flag, in the middle of a crawl or of reading a text too.
    void markStopped() { stopped_ = true; }
    bool stopped() const { return stopped_; }
    // Held by the host while it calls the query's filter, expression or sink, so that a stop
    // can wait for the call under way to end.
    Mutex& useLock() RETURN_CAPABILITY(useLock_) { return useLock_; }

    // The rest belongs to the host's thread.
    bool skips(const std::string& path) const REQUIRES(useLock_);
    bool matches(const MetadataItem& item) const REQUIRES(useLock_);
    Report& pending() { return pending_; }
    // Hands the pending report to the sink as `kind`, unless the query was stopped.
    void deliver(Report::Kind kind) REQUIRES(useLock_);
    // Hands on only the pending matches, as part of a report still being made.
    void deliverMatching(Report::Kind kind) REQUIRES(useLock_);
    bool hasPendingChanges() const;

    bool gathered = false;

  private:
    // Fixed at construction.
    ANY_THREAD Settings settings_;
    ANY_THREAD std::vector<std::string> sortedScopes_;
    ANY_THREAD const Sink sink_;
    ANY_THREAD std::atomic<bool> stopped_{false};
    Mutex useLock_;

    // The host's thread.
    OWNING_THREAD_ONLY Report pending_;
};

}  // namespace tavi
