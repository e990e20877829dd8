#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/ThreadSafety.h"
#include "platform/mdquery/MetadataItem.h"
#include "platform/mdquery/HostedQuery.h"
#include "platform/mdquery/QueryExpression.h"
#include "runtime/Value.h"

namespace tavi {

class RunLoop;

// Posted on the default notification center with the query as object, on the thread that
// executed the query. The update's userInfo holds three lists of results under the keys below.
inline constexpr char MetadataQueryGatheringProgressNotification[] =
    "MetadataQueryGatheringProgressNotification";
inline constexpr char MetadataQueryDidFinishGatheringNotification[] =
    "MetadataQueryDidFinishGatheringNotification";
inline constexpr char MetadataQueryDidUpdateNotification[] = "MetadataQueryDidUpdateNotification";
inline constexpr char kMetadataQueryUpdateAddedItemsKey[] = "MetadataQueryUpdateAddedItems";
inline constexpr char kMetadataQueryUpdateChangedItemsKey[] = "MetadataQueryUpdateChangedItems";
inline constexpr char kMetadataQueryUpdateRemovedItemsKey[] = "MetadataQueryUpdateRemovedItems";

// A live metadata query over the file system: the items within the search scopes that match a
// query expression (QueryParser.h). Executing it gathers the matches on the process's query host
// (QueryHost.h), which serves every query, and
// delivers them in batches, as progress notifications, then "finished" once; a live query then
// follows the scopes and delivers added, changed and removed results in update batches. An
// update batch also goes out, with or without changes, when a live search became incomplete
// or complete again (failureReason()).
//
// Everything but construction belongs to the thread that executed the query: results are read
// there, notifications arrive there through its run loop, and stop() is called there. An
// observer may stop the query but must not destroy it. stop() may also come from another thread
// at a moment when the executing thread is not serving its run loop (the caller makes sure of
// that, as the churn engine does with the lock its steps hold) or has ended; it never touches
// that loop.
class MetadataQuery {
  public:
    // A batch is delivered once it holds `maxCount` items or `maxSeconds` after its first item.
    struct Batch {
        size_t maxCount = 1000;
        double maxSeconds = 5;
    };
    struct BatchingParameters {
        Batch first;
        Batch progress;
        Batch update;
    };
    // Turns a matching item into the result the query keeps; without one a result is the
    // item's path as a string.
    using ResultFactory = std::function<Value(const MetadataItem&)>;

    // Nothing, with `error` set, when the text does not parse. `now` anchors $time values.
    static std::unique_ptr<MetadataQuery> create(std::string_view text,
                                                 std::string* error = nullptr);
    static std::unique_ptr<MetadataQuery> create(std::string_view text, std::string* error,
                                                 double now);
    ~MetadataQuery();
    MetadataQuery(const MetadataQuery&) = delete;
    MetadataQuery& operator=(const MetadataQuery&) = delete;

    const std::string& queryText() const { return text_; }
    // Empty: the whole file system. Set before execute().
    void setSearchScopes(std::vector<std::string> scopes) { scopes_ = std::move(scopes); }
    void setBatchingParameters(const BatchingParameters& batching) { batching_ = batching; }
    void setResultFactory(ResultFactory factory) { factory_ = std::move(factory); }
    // Paths for which this answers true are neither results nor entered.
    void setPathFilter(HostedQuery::PathFilter skip) { skip_ = std::move(skip); }
    void setRecrawlInterval(double seconds) { recrawlIntervalSeconds_ = seconds; }
    // What the query is called in log lines ("backup set Photos").
    void setName(std::string name) { name_ = std::move(name); }

    // Starts gathering; with `live`, updates follow. False when it is already running.
    bool execute(bool live);
    // No more results or notifications; the results stay.
    void stop();
    bool isRunning() const { return hosted_ != nullptr; }
    // Executed and the first gathering has not finished.
    bool isGathering() const { return gathering_; }

    // Held-back batches are delivered once updates are enabled again.
    void disableUpdates() { ++updatesDisabled_; }
    void enableUpdates();

    size_t resultCount() const { return results_.size(); }
    // Why the results are incomplete: a folder or file within the scopes could not be read for
    // another reason than being gone or not allowed (no descriptor or memory, an I/O error).
    // Empty when they are complete; a live query searches again, and a complete search clears
    // it.
    const std::string& failureReason() const { return failureReason_; }
    const Value& resultAtIndex(size_t index) const { return results_.at(index).value; }

  private:
    struct Result {
        std::string path;
        Value value;
        FileFacts facts;
    };
    using Self = std::shared_ptr<MetadataQuery*>;

    MetadataQuery(std::string text, std::shared_ptr<const QueryExpression> expression);
    void receive(HostedQuery::Report report);
    void receiveGathered(std::vector<MetadataItem>& items);
    void receiveChanges(HostedQuery::Report& report);
    // Part of a re-crawl's matches; the last part ends it, and says whether the re-crawl was
    // complete. An incomplete one takes no result away: what it did not reach may still be there.
    void receiveRecrawl(std::vector<MetadataItem>& items, bool last, bool complete);
    void tellFailureChange();
    void noteChange(const std::string& path, std::optional<MetadataItem> item);
    void armTimer(double seconds);
    void cancelTimer();
    void flush();
    void flushGathered();
    // Moves the gathered items that wait for a batch into the results.
    void adoptPendingGathered();
    void flushUpdates();
    void finishGathering();
    Value makeResult(const MetadataItem& item) const;
    void rebuildIndex();
    void postLater();

    // Fixed at construction.
    ANY_THREAD const std::string text_;
    ANY_THREAD const std::shared_ptr<const QueryExpression> expression_;

    // The thread that executes the query; the host reaches it only through posts to loop_.
    OWNING_THREAD_ONLY std::vector<std::string> scopes_;
    OWNING_THREAD_ONLY BatchingParameters batching_;
    OWNING_THREAD_ONLY ResultFactory factory_;
    OWNING_THREAD_ONLY HostedQuery::PathFilter skip_;
    OWNING_THREAD_ONLY double recrawlIntervalSeconds_ = 60;
    OWNING_THREAD_ONLY std::string name_ = "a query";
    OWNING_THREAD_ONLY std::shared_ptr<HostedQuery> hosted_;
    OWNING_THREAD_ONLY std::string failureReason_;
    // A live search became incomplete or complete again, and no update has said so yet.
    OWNING_THREAD_ONLY bool failureChangeUntold_ = false;
    OWNING_THREAD_ONLY std::shared_ptr<RunLoop> loop_;
    OWNING_THREAD_ONLY Self self_;
    OWNING_THREAD_ONLY bool progressDelivered_ = false;
    OWNING_THREAD_ONLY int updatesDisabled_ = 0;
    OWNING_THREAD_ONLY bool flushDeferred_ = false;
    OWNING_THREAD_ONLY std::optional<uint64_t> timer_;
    OWNING_THREAD_ONLY std::vector<Result> results_;
    OWNING_THREAD_ONLY std::unordered_map<std::string, size_t> indexOfPath_;
    OWNING_THREAD_ONLY std::vector<MetadataItem> pendingGathered_;
    OWNING_THREAD_ONLY std::unordered_set<std::string> pendingGatheredPaths_;
    // The paths the re-crawl under way found matching so far.
    OWNING_THREAD_ONLY std::unordered_set<std::string> recrawlMatching_;
    // The latest state of every changed path: its item when it matches, nothing otherwise.
    OWNING_THREAD_ONLY std::map<std::string, std::optional<MetadataItem>> pendingChanges_;

    ANY_THREAD std::atomic<bool> gathering_{false};
};

}  // namespace tavi
