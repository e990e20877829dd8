/*
 * Runs a metadata query for a backup set and mirrors its results into BackupSet's found list,
 * count and size. startQuery turns the stored text into an expression, sets scopes, batching, a
 * result factory and a path filter, registers observers and executes. Each notification reaches
 * queryResultsUpdated. Under mdQueryLock_ it records the failure reason, applies incremental
 * updates when not live, and recounts, rebuilding the list when gathering finished or the set is
 * live. It then reposts as the set's own notification. releaseQuery removes observers, stops the
 * query and drops it; startQuery and the destructor both call it first.
 */
#include "model/SpotlightBackupSet.h"

#include <algorithm>
#include <unordered_set>

#include "foundation/QVRLog.h"
#include "foundation/StringAdditions.h"
#include "model/PathNode.h"

namespace tavi {

namespace {

// The search resumes past the inserted text, so replacements are never rescanned. Replacing "\"
// with "\\" in "a\b" gives "a\\b" and continues after both backslashes instead of looping.
std::string replacingAll(std::string text, std::string_view what, std::string_view with) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// Callers test the returned pointer before using it.
std::shared_ptr<SetFoundFile> foundFileOf(const Value& result) {
    return result.asObject<SetFoundFile>();
}

// Only results with a non-empty path are kept, so the empty file that foundFileForItem gives for a
// folder never enters an update list.
std::vector<std::shared_ptr<SetFoundFile>> foundFilesWithPath(const Dict& update,
                                                              const std::string& key) {
    std::vector<std::shared_ptr<SetFoundFile>> files;
    for (const auto& result : lookup(update, key).asList()) {
        auto file = foundFileOf(result);
        if (file && !file->path().empty()) files.push_back(std::move(file));
    }
    return files;
}

}  // namespace

// The length starts as the full text's length; only setQueryHead makes the two differ.
SpotlightBackupSet::SpotlightBackupSet(int32_t ident, std::string name,
                                       std::vector<std::string> searchScopes, std::string query,
                                       bool active)
    : BackupSet(ident, std::move(name), std::move(searchScopes), active),
      query_(std::move(query)),
      queryLength_(query_.size()) {}

// Query text and length are read under the other set's lock as one consistent pair. The query,
// observers, gathering flag, live flag and batching override are not copied, so the copy starts
// idle and not live.
SpotlightBackupSet::SpotlightBackupSet(const SpotlightBackupSet& other) : BackupSet(other) {
    MutexLock lock(other.mdQueryLock_);
    query_ = other.query_;
    queryLength_ = other.queryLength_;
}

// The observers' callbacks capture this, so they are removed before the set goes away.
SpotlightBackupSet::~SpotlightBackupSet() {
    releaseQuery();
}

std::unique_ptr<BackupSet> SpotlightBackupSet::copy() const {
    return std::unique_ptr<BackupSet>(new SpotlightBackupSet(*this));
}

std::string SpotlightBackupSet::query() const {
    MutexLock lock(mdQueryLock_);
    return query_;
}

void SpotlightBackupSet::setQuery(std::string query) {
    MutexLock lock(mdQueryLock_);
    query_ = std::move(query);
    queryLength_ = query_.size();
}

// A length larger than the head lets queryLengthProblem refuse the text by its whole size, though
// only the head is stored.
void SpotlightBackupSet::setQueryHead(std::string head, size_t length) {
    MutexLock lock(mdQueryLock_);
    query_ = std::move(head);
    queryLength_ = length;
}

size_t SpotlightBackupSet::queryLength() const {
    MutexLock lock(mdQueryLock_);
    return queryLength_;
}

std::string SpotlightBackupSet::failureReason() const {
    MutexLock lock(mdQueryLock_);
    return failureReason_;
}

// This is read only by the next startQuery; a running query keeps its batching.
void SpotlightBackupSet::setBatchingParameters(const MetadataQuery::BatchingParameters& batching) {
    batchingOverride_ = batching;
}

MetadataQuery::BatchingParameters SpotlightBackupSet::batchingParameters(bool live) {
    // Live mode uses batches of 100 with 1.0; otherwise 1000 with 5.0. The same batch fills all
    // three slots.
    const MetadataQuery::Batch batch =
        live ? MetadataQuery::Batch{100, 1.0} : MetadataQuery::Batch{1000, 5.0};
    return {batch, batch, batch};
}

std::string SpotlightBackupSet::queryExpressionForText(const std::string& text) {
    // A query is built here only to test that the text parses. "kMDItemFSSize > 1000" runs as
    // written, while "a=b" that fails to parse falls back to a text search.
    if (text.find_first_of("=><") != std::string::npos && MetadataQuery::create(text)) {
        return text;
    }
    // Backslashes are escaped too, so that a trailing one cannot swallow the closing quote.
    const std::string escaped = stringByEscapingQuotes(replacingAll(text, "\\", "\\\\"));
    // Both "%@" places in the template receive the escaped text.
    return replacingAll(kTextSearchTemplate, "%@", escaped);
}

SetFoundFile SpotlightBackupSet::foundFileForItem(const MetadataItem& item,
                                                  const std::vector<std::string>& scopes) {
    // A folder gives an empty path, which every consumer skips, so folders add neither count nor
    // size.
    if (item.contentType().type == "public.folder") {
        QVRLogDebug("Avoid creating query results for a folder");
        return SetFoundFile("", 0, std::nullopt);
    }
    std::optional<std::string> scope;
    // Only the first scope is recorded, so relativePath is taken against it even for files under
    // other scopes.
    if (!scopes.empty()) scope = scopes.front();
    return SetFoundFile(item.path(), item.facts().size, scope);
}

std::string SpotlightBackupSet::queryLengthProblem(size_t length) {
    // For example, 65536 bytes passes, and 65537 gives "it is 65537 bytes long, more than the
    // 65536 bytes a query may hold".
    if (length <= kMaxQueryLength) return "";
    return "it is " + std::to_string(length) + " bytes long, more than the " +
           std::to_string(kMaxQueryLength) + " bytes a query may hold";
}

void SpotlightBackupSet::startQuery() {
    // The old query's observers go first, so its late notifications cannot touch the new state.
    releaseQuery();
    std::string text;
    std::string error;
    {
        // Text and length are copied under the lock, and parsing happens outside it.
        MutexLock lock(mdQueryLock_);
        text = query_;
        error = queryLengthProblem(queryLength_);
    }
    std::unique_ptr<MetadataQuery> query =
        error.empty() ? MetadataQuery::create(queryExpressionForText(text), &error) : nullptr;
    if (!query) {
        QVRLogError("Query for set %s cannot run: %s", name().c_str(), error.c_str());
        return;
    }
    const std::vector<std::string> scopes = searchScopes();
    query->setSearchScopes(scopes);
    query->setName("backup set " + stringByEscapingControlCharacters(name()));
    query->setBatchingParameters(batchingOverride_.value_or(batchingParameters(live_)));
    // The factory captures its own copy of the scopes, so building results never reads the set.
    query->setResultFactory([scopes](const MetadataItem& item) {
        return Value(std::make_shared<SetFoundFile>(foundFileForItem(item, scopes)));
    });
    query->setPathFilter(
        [](const std::string& path) { return PathNode::isHiddenSystemPath(path); });
    observeQuery(*query);
    // The query is installed and the state reset under one lock, so a concurrent stopQuery sees
    // either no query or a fully set one.
    MutexLock lock(mdQueryLock_);
    mdQuery_ = std::move(query);
    failureReason_.clear();
    clearFound();
    gathering_ = true;
    // Churning starts before execute, so a finish notification always has churning to end.
    setChurning(true);
    mdQuery_->execute(true);
}

// Outside the set's lock: the notification center calls the set, which then takes it.
void SpotlightBackupSet::observeQuery(const MetadataQuery& query) {
    auto& center = NotificationCenter::defaultCenter();
    for (const char* name :
         {MetadataQueryDidFinishGatheringNotification, MetadataQueryGatheringProgressNotification,
          MetadataQueryDidUpdateNotification}) {
        observers_.push_back(center.addObserver(
            name, &query, [this](const Notification& n) { queryResultsUpdated(n); }));
    }
}

void SpotlightBackupSet::stopQuery() {
    MutexLock lock(mdQueryLock_);
    if (!mdQuery_) return;
    mdQuery_->stop();
    // The exchange ends churning at most once, even when a stop and a finish race.
    if (gathering_.exchange(false)) setChurning(false);
}

void SpotlightBackupSet::releaseQuery() {
    for (uint64_t token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    observers_.clear();
    // stopQuery takes the lock itself, so the lock is taken again only after it returns.
    stopQuery();
    MutexLock lock(mdQueryLock_);
    mdQuery_.reset();
}

void SpotlightBackupSet::queryResultsUpdated(const Notification& notification) {
    const bool update = notification.name == MetadataQueryDidUpdateNotification;
    const bool finished = notification.name == MetadataQueryDidFinishGatheringNotification;
    {
        MutexLock lock(mdQueryLock_);
        // This path is reached through an observer that startQuery registered only after
        // installing the query.
        failureReason_ = mdQuery_->failureReason();
        // In live mode the update lists are not applied, since recomputeFromResults rebuilds the
        // whole list below.
        if (update && !live_) applyUpdate(notification.userInfo);
        if (finished) {
            gathering_ = false;
            setChurning(false);
        }
        // A progress notification is neither an update nor a finish, so it only refreshes count
        // and size and posts nothing.
        recomputeFromResults(finished || live_);
    }
    // Posting happens after the lock is released, so receivers may call back into the set.
    if (finished) {
        NotificationCenter::defaultCenter().post(SpotlightBackupSetInitialQueryFinishedNotification,
                                                 this);
    } else if (update) {
        NotificationCenter::defaultCenter().post(SpotlightBackupSetUpdatedNotification, this,
                                                 notification.userInfo);
    }
}

// Added results are appended, a changed one replaces the entry of its path (at the end), and
// removed ones are taken out.
void SpotlightBackupSet::applyUpdate(const Dict& update) {
    const auto added = foundFilesWithPath(update, kMetadataQueryUpdateAddedItemsKey);
    const auto changed = foundFilesWithPath(update, kMetadataQueryUpdateChangedItemsKey);
    const auto removed = foundFilesWithPath(update, kMetadataQueryUpdateRemovedItemsKey);
    std::unordered_set<std::string> leaving;
    for (const auto& list : {&changed, &removed}) {
        for (const auto& file : *list) leaving.insert(file->path());
    }
    std::vector<SetFoundFile> found = allFound();
    std::erase_if(found, [&](const SetFoundFile& file) { return leaving.count(file.path()); });
    for (const auto& list : {&added, &changed}) {
        for (const auto& file : *list) found.push_back(*file);
    }
    setAllFound(std::move(found));
}

// Count and size are those of the results with a path, summed afresh each time; the found list
// is rebuilt in the query's order when asked.
void SpotlightBackupSet::recomputeFromResults(bool rebuildFoundList) {
    // Updates are held off while results are read by index, so the count cannot change during the
    // loop.
    mdQuery_->disableUpdates();
    int64_t count = 0;
    int64_t size = 0;
    std::vector<SetFoundFile> found;
    for (size_t i = 0; i < mdQuery_->resultCount(); ++i) {
        const auto file = foundFileOf(mdQuery_->resultAtIndex(i));
        if (!file || file->path().empty()) continue;
        ++count;
        size += file->size();
        if (rebuildFoundList) found.push_back(*file);
    }
    if (rebuildFoundList) {
        replaceFound(std::move(found), count, size);
    } else {
        setCountAndSize(count, size);
    }
    mdQuery_->enableUpdates();
}

}  // namespace tavi
