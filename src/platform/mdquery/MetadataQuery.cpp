/*
 * Takes one query from parsed text to delivered results on the thread that executes it. execute
 * registers a HostedQuery with the shared QueryHost, whose reports are posted onto that thread's
 * run loop, where receive sorts them into gathered items, changes and re-crawl parts. Items wait
 * in pendingGathered_ or pendingChanges_ until a batch fills or the timer fires; flush then moves
 * them into results_ and posts a progress or update notification. indexOfPath_ gives each result's
 * position in results_ and is rebuilt whenever results are removed. Every posted closure holds
 * self_ weakly, so stop() turns pending posts and timers into no-ops by resetting it.
 */
#include "platform/mdquery/MetadataQuery.h"

#include <algorithm>

#include "foundation/PathPrefix.h"
#include "platform/mdquery/QueryHost.h"
#include "platform/mdquery/QueryParser.h"
#include "runtime/NotificationCenter.h"
#include "runtime/RunLoop.h"

namespace tavi {

namespace {

// Creation and last-use dates are not compared, so a report that differs only in them makes no
// change.
bool sameFacts(const FileFacts& a, const FileFacts& b) {
    return a.kind == b.kind && a.size == b.size && a.contentChangeDate == b.contentChangeDate &&
           a.ownerUserID == b.ownerUserID && a.ownerGroupID == b.ownerGroupID;
}

}  // namespace

std::unique_ptr<MetadataQuery> MetadataQuery::create(std::string_view text, std::string* error) {
    return create(text, error, QueryParser::currentTime());
}

std::unique_ptr<MetadataQuery> MetadataQuery::create(std::string_view text, std::string* error,
                                                     double now) {
    std::shared_ptr<const QueryExpression> expression = QueryParser(text, now).parse(error);
    // A text that does not parse gives no query.
    if (!expression) return nullptr;
    return std::unique_ptr<MetadataQuery>(new MetadataQuery(std::string(text), expression));
}

MetadataQuery::MetadataQuery(std::string text, std::shared_ptr<const QueryExpression> expression)
    : text_(std::move(text)), expression_(std::move(expression)) {}

MetadataQuery::~MetadataQuery() {
    stop();
}

bool MetadataQuery::execute(bool live) {
    // A running query has hosted_ set; execute refuses until stop() clears it.
    if (hosted_) return false;
    loop_ = RunLoop::currentShared();
    // A fresh token each run: closures left from an earlier run hold the old, expired one and do
    // nothing.
    self_ = std::make_shared<MetadataQuery*>(this);
    gathering_ = true;
    progressDelivered_ = false;
    flushDeferred_ = false;
    results_.clear();
    indexOfPath_.clear();
    failureReason_.clear();
    std::weak_ptr<MetadataQuery*> weakSelf = self_;
    std::weak_ptr<RunLoop> weakLoop = loop_;
    // Runs on the host's side: it holds only weak pointers, drops the report once the loop is
    // gone, and carries the report into the loop as a shared pointer.
    auto sink = [weakSelf, weakLoop](HostedQuery::Report report) {
        const auto loop = weakLoop.lock();
        if (!loop) return;
        auto shared = std::make_shared<HostedQuery::Report>(std::move(report));
        loop->post([weakSelf, shared] {
            if (const auto self = weakSelf.lock()) (*self)->receive(std::move(*shared));
        });
    };
    hosted_ = std::make_shared<HostedQuery>(
        HostedQuery::Settings{expression_, scopes_, skip_, live, recrawlIntervalSeconds_, name_},
        sink);
    QueryHost::shared().add(hosted_);
    return true;
}

void MetadataQuery::stop() {
    // Removing from the host before dropping hosted_ stops further reports; reports already posted
    // find self_ expired.
    if (hosted_) QueryHost::shared().remove(*hosted_);
    hosted_.reset();
    self_.reset();
    // Left to fire into the stopped query, which ignores it: stop() may run on another thread
    // than the loop's.
    timer_.reset();
    // Results and failureReason_ stay; only what waited for a batch is dropped.
    gathering_ = false;
    pendingGathered_.clear();
    pendingGatheredPaths_.clear();
    pendingChanges_.clear();
    recrawlMatching_.clear();
}

void MetadataQuery::enableUpdates() {
    // Extra enable calls stop at zero rather than going negative.
    if (updatesDisabled_ > 0) --updatesDisabled_;
    if (updatesDisabled_ == 0 && flushDeferred_) postLater();
}

// A deferred batch goes out on the next turn of the loop, not inside the caller.
void MetadataQuery::postLater() {
    std::weak_ptr<MetadataQuery*> weakSelf = self_;
    if (!loop_ || !self_) return;
    loop_->post([weakSelf] {
        if (const auto self = weakSelf.lock()) (*self)->flush();
    });
}

void MetadataQuery::receive(HostedQuery::Report report) {
    using Kind = HostedQuery::Report::Kind;
    // The host's text loader is not needed any more and must not outlive it.
    for (auto& item : report.matching) item = MetadataItem(item.facts());
    // Failure changes are told only once the query follows the scopes; during the first gathering
    // failureReason_ is just set. A Recrawled report without failure after "I/O error" clears it,
    // and the difference is told.
    const std::string previousFailure = failureReason_;
    if (!report.failure.empty()) {
        failureReason_ = report.failure;
    } else if (report.kind == Kind::Recrawled) {
        failureReason_.clear();
    }
    const bool followed = report.kind == Kind::Changes || report.kind == Kind::Recrawled;
    if (followed && failureReason_ != previousFailure) tellFailureChange();
    switch (report.kind) {
        case Kind::Gathered:
            receiveGathered(report.matching);
            break;
        case Kind::GatheringDone:
            receiveGathered(report.matching);
            // An observer of a batch flushed while receiving may have stopped the query.
            if (self_) finishGathering();
            break;
        case Kind::Changes:
            receiveChanges(report);
            break;
        case Kind::Recrawling:
            receiveRecrawl(report.matching, false, true);
            break;
        case Kind::Recrawled:
            receiveRecrawl(report.matching, true, report.failure.empty());
            break;
    }
}

void MetadataQuery::receiveGathered(std::vector<MetadataItem>& items) {
    // The first batch uses its own parameters; later ones use the progress parameters.
    const Batch& batch = progressDelivered_ ? batching_.progress : batching_.first;
    for (auto& item : items) {
        if (!self_) return;  // an observer stopped the query
        // Paths already in the results or already waiting are skipped.
        if (indexOfPath_.count(item.path()) || !pendingGatheredPaths_.insert(item.path()).second) {
            continue;  // overlapping scopes
        }
        // The first item of an empty batch starts the timer; with maxCount 1000 the thousandth
        // item flushes at once instead.
        if (pendingGathered_.empty()) armTimer(batch.maxSeconds);
        pendingGathered_.push_back(std::move(item));
        if (pendingGathered_.size() >= batch.maxCount) flush();
    }
}

void MetadataQuery::finishGathering() {
    // The remaining items join the results without a progress notification; clearing gathering_
    // sends later flushes to updates.
    cancelTimer();
    adoptPendingGathered();
    gathering_ = false;
    NotificationCenter::defaultCenter().post(MetadataQueryDidFinishGatheringNotification, this);
}

void MetadataQuery::receiveChanges(HostedQuery::Report& report) {
    // Noting a change may deliver a batch, which changes the results: collect first.
    std::vector<std::string> gone;
    // For each removed tree, results under it become removals and waiting changes under it are
    // turned into removals too.
    for (const auto& tree : report.goneTrees) {
        for (const auto& result : results_) {
            if (pathHasPrefix(result.path, tree)) gone.push_back(result.path);
        }
        for (auto& [path, item] : pendingChanges_) {
            if (pathHasPrefix(path, tree)) item.reset();
        }
    }
    for (const auto& path : gone) noteChange(path, std::nullopt);
    // Removals come before matches, so a path both gone and matching ends as the match: the map
    // keeps the latest state.
    for (const auto& path : report.notMatching) noteChange(path, std::nullopt);
    for (auto& item : report.matching) {
        const std::string path = item.path();  // the item is moved away below
        noteChange(path, std::move(item));
    }
}

// Only what differs from the results becomes a change: a re-crawl reports everything. What a
// complete one did not find by its end is gone.
void MetadataQuery::receiveRecrawl(std::vector<MetadataItem>& items, bool last, bool complete) {
    std::unordered_set<std::string>& matching = recrawlMatching_;
    for (auto& item : items) {
        const std::string path = item.path();  // the item is moved away below
        matching.insert(path);
        const auto found = indexOfPath_.find(path);
        // Noted when the path is new, its facts changed, or a change for it is waiting, so that
        // waiting change takes the re-crawl's latest item.
        if (found == indexOfPath_.end() ||
            !sameFacts(results_[found->second].facts, item.facts()) ||
            pendingChanges_.count(path)) {
            noteChange(path, std::move(item));
        }
    }
    if (!last) return;
    if (!complete) {
        // Nothing is removed after an incomplete re-crawl; only its record of matches is dropped.
        matching.clear();
        return;
    }
    for (auto& [path, item] : pendingChanges_) {
        // A waiting match that the complete re-crawl did not find becomes a removal.
        if (!matching.count(path)) item.reset();
    }
    std::vector<std::string> gone;
    for (const auto& result : results_) {
        if (!matching.count(result.path)) gone.push_back(result.path);
    }
    matching.clear();
    // Collected first because noting a change may flush and compact results_.
    for (const auto& path : gone) noteChange(path, std::nullopt);
}

// An update goes out for it, with or without changes.
void MetadataQuery::tellFailureChange() {
    // flushUpdates posts an update while this is set even when nothing else changed.
    failureChangeUntold_ = true;
    armTimer(batching_.update.maxSeconds);
}

void MetadataQuery::noteChange(const std::string& path, std::optional<MetadataItem> item) {
    if (!self_) return;  // an observer stopped the query
    // A removal for a path that is neither a result nor waiting changes nothing.
    if (!item && !indexOfPath_.count(path) && !pendingChanges_.count(path)) return;
    if (pendingChanges_.empty()) armTimer(batching_.update.maxSeconds);
    // Ordered by path, so a flush walks the changes in path order.
    pendingChanges_[path] = std::move(item);
    if (pendingChanges_.size() >= batching_.update.maxCount) flush();
}

void MetadataQuery::armTimer(double seconds) {
    // Only one timer at a time; one already running keeps its own delay.
    if (timer_ || !loop_) return;
    std::weak_ptr<MetadataQuery*> weakSelf = self_;
    // The callback clears timer_ before flushing, so flush's cancelTimer does not cancel the timer
    // that is firing.
    timer_ = loop_->addTimer(seconds, false, [weakSelf] {
        if (const auto self = weakSelf.lock()) {
            (*self)->timer_.reset();
            (*self)->flush();
        }
    });
}

void MetadataQuery::cancelTimer() {
    if (timer_ && loop_) loop_->cancelTimer(*timer_);
    timer_.reset();
}

void MetadataQuery::flush() {
    if (!self_) return;
    // While disabled, the batch stays pending; enableUpdates posts the flush later.
    if (updatesDisabled_ > 0) {
        flushDeferred_ = true;
        return;
    }
    flushDeferred_ = false;
    cancelTimer();
    if (gathering_) {
        flushGathered();
    } else {
        flushUpdates();
    }
}

void MetadataQuery::flushGathered() {
    // An empty batch posts no progress notification.
    if (pendingGathered_.empty()) return;
    adoptPendingGathered();
    progressDelivered_ = true;
    NotificationCenter::defaultCenter().post(MetadataQueryGatheringProgressNotification, this);
}

void MetadataQuery::adoptPendingGathered() {
    for (const auto& item : pendingGathered_) {
        // The index is the position the result is about to take.
        indexOfPath_[item.path()] = results_.size();
        results_.push_back({item.path(), makeResult(item), item.facts()});
    }
    pendingGathered_.clear();
    pendingGatheredPaths_.clear();
}

void MetadataQuery::flushUpdates() {
    List added, changed, removed;
    bool compact = false;
    // A match for an unknown path is added and for a known one changed; nothing for a known path
    // is a removal; nothing for an unknown path is dropped.
    for (auto& [path, item] : pendingChanges_) {
        const auto found = indexOfPath_.find(path);
        if (item) {
            Value value = makeResult(*item);
            if (found == indexOfPath_.end()) {
                indexOfPath_[path] = results_.size();
                results_.push_back({path, value, item->facts()});
                added.push_back(std::move(value));
            } else {
                results_[found->second].value = value;
                results_[found->second].facts = item->facts();
                changed.push_back(std::move(value));
            }
        } else if (found != indexOfPath_.end()) {
            removed.push_back(results_[found->second].value);
            // Only marked here: erasing now would shift the positions indexOfPath_ still holds for
            // later results.
            results_[found->second].path.clear();
            indexOfPath_.erase(found);
            compact = true;
        }
    }
    pendingChanges_.clear();
    if (compact) {
        std::erase_if(results_, [](const Result& result) { return result.path.empty(); });
        // Positions moved: with results a, b, c and b removed, c goes from 2 to 1.
        rebuildIndex();
    }
    // No notification when no result changed and no failure change waits.
    if (added.empty() && changed.empty() && removed.empty() && !failureChangeUntold_) return;
    failureChangeUntold_ = false;
    NotificationCenter::defaultCenter().post(MetadataQueryDidUpdateNotification, this,
                                             Dict{{kMetadataQueryUpdateAddedItemsKey, added},
                                                  {kMetadataQueryUpdateChangedItemsKey, changed},
                                                  {kMetadataQueryUpdateRemovedItemsKey, removed}});
}

void MetadataQuery::rebuildIndex() {
    indexOfPath_.clear();
    for (size_t i = 0; i < results_.size(); ++i) indexOfPath_[results_[i].path] = i;
}

Value MetadataQuery::makeResult(const MetadataItem& item) const {
    // Without a factory a result is the item's path as a string.
    return factory_ ? factory_(item) : Value(item.path());
}

}  // namespace tavi
