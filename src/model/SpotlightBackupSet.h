#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Mutex.h"
#include "model/BackupSet.h"
#include "platform/mdquery/MetadataQuery.h"
#include "runtime/NotificationCenter.h"

namespace tavi {

// Posted on the thread that started the query, with the set as object. The update carries the
// query's update dictionary: lists of added, changed and removed results
// (kMetadataQueryUpdate...ItemsKey), each a std::shared_ptr<SetFoundFile>.
inline constexpr char SpotlightBackupSetInitialQueryFinishedNotification[] =
    "SpotlightBackupSetInitialQueryFinishedNotification";
inline constexpr char SpotlightBackupSetUpdatedNotification[] =
    "SpotlightBackupSetUpdatedNotification";

// A backup set whose files are those a live metadata query finds within its search scopes.
// The query runs on the thread that called startQuery(), which must serve its run loop and is
// the only one to start or destroy the set's query. stopQuery() may come from another thread
// once nothing serves that run loop any more (the churn engine stops a set's query from the
// caller of removeChurnForSet() or stopQueryOfSet(), between steps, and after its thread has
// ended). Other threads read the found files through foundSnapshot().
class SpotlightBackupSet : public BackupSet {
  public:
    // A plain word is searched with this template: a case-, diacritic- and word-insensitive
    // match of any text attribute or a case-insensitive match of the text content, among
    // items whose type tree holds "public.content" or "public.data".
    static constexpr char kTextSearchTemplate[] =
        "(* == \"%@\"wcd || kMDItemTextContent = \"%@\"c) && "
        "(kMDItemContentTypeTree = \"public.content\" || "
        "kMDItemContentTypeTree = \"public.data\")";
    // The longest query text a set may hold, in bytes. The text comes from state.db, which
    // group tavi may write, and the root service parses it at every start: longer text is
    // refused where it is saved and where it is parsed.
    static constexpr size_t kMaxQueryLength = 64 * 1024;

    SpotlightBackupSet(int32_t ident, std::string name, std::vector<std::string> searchScopes,
                       std::string query, bool active);
    // Stops the query.
    ~SpotlightBackupSet() override;

    // Same query, no running query.
    std::unique_ptr<BackupSet> copy() const override EXCLUDES(mdQueryLock_);
    bool isGathering() const override { return gathering_; }

    // The text is read by the next startQuery(); a running query keeps the text it started with.
    std::string query() const EXCLUDES(mdQueryLock_);
    void setQuery(std::string query) EXCLUDES(mdQueryLock_);
    // A query that state.db holds but that was read only in part, being too long to run:
    // `head` is its start and `length` its whole length in bytes. The set refuses it as it
    // would the whole text; query() answers the head.
    void setQueryHead(std::string head, size_t length) EXCLUDES(mdQueryLock_);
    // The length in bytes of the whole query, read or not.
    size_t queryLength() const EXCLUDES(mdQueryLock_);
    // Live mode: small batches and the found list rebuilt from the results on every batch.
    void setShouldUpdateAllFoundWithQueryUpdates(bool live) { live_ = live; }
    // Replaces the batching that the mode chooses (tests shorten the waits).
    void setBatchingParameters(const MetadataQuery::BatchingParameters& batching);

    // Stops a running query, then starts the set's query afresh: the found list is emptied and
    // the set is churning until the first gathering has finished.
    void startQuery() EXCLUDES(mdQueryLock_);
    // No more results; the found list, count and size stay. A gathering that is cut short
    // ends the set's churning.
    void stopQuery() EXCLUDES(mdQueryLock_);

    // Why the query's last search is incomplete (a folder or a file that could not be read for
    // another reason than being gone or not allowed); empty when it is complete or has not run. A run that uses the
    // set fails with it.
    std::string failureReason() const EXCLUDES(mdQueryLock_);

    // What the query runs for the text: the text itself when it contains "=", ">" or "<" and
    // parses, otherwise the text-search template filled with the escaped text.
    static std::string queryExpressionForText(const std::string& text);
    // "" when a query of `length` bytes fits kMaxQueryLength; otherwise why not ("it is ...
    // bytes long, ...").
    static std::string queryLengthProblem(size_t length);
    static MetadataQuery::BatchingParameters batchingParameters(bool live);
    // The found file of a result; folders give an empty one (no path, size 0, no scope).
    static SetFoundFile foundFileForItem(const MetadataItem& item,
                                         const std::vector<std::string>& scopes);

  protected:
    SpotlightBackupSet(const SpotlightBackupSet& other);

  private:
    void observeQuery(const MetadataQuery& query);
    void queryResultsUpdated(const Notification& notification) EXCLUDES(mdQueryLock_);
    void applyUpdate(const Dict& update) REQUIRES(mdQueryLock_);
    void recomputeFromResults(bool rebuildFoundList) REQUIRES(mdQueryLock_);
    void releaseQuery() EXCLUDES(mdQueryLock_);

    // Held while the found list is rebuilt from the query and while the query is stopped, so
    // that a stop never meets a rebuild half done. Taken before BackupSet's own lock.
    mutable Mutex mdQueryLock_;
    std::unique_ptr<MetadataQuery> mdQuery_ GUARDED_BY(mdQueryLock_);
    // The editing window may change it while the churn thread starts the query.
    std::string query_ GUARDED_BY(mdQueryLock_);
    size_t queryLength_ GUARDED_BY(mdQueryLock_);
    std::string failureReason_ GUARDED_BY(mdQueryLock_);

    ANY_THREAD std::atomic<bool> gathering_{false};
    ANY_THREAD std::atomic<bool> live_{false};

    // The thread that starts the query; the settings are made before it starts.
    OWNING_THREAD_ONLY std::optional<MetadataQuery::BatchingParameters> batchingOverride_;
    OWNING_THREAD_ONLY std::vector<uint64_t> observers_;
};

}  // namespace tavi
