/*
 * Runs one updater session on its own thread. run() builds the session's Configuration in
 * prepare(), points the watcher at the watched folders and starts the active query sets; loop()
 * then alternates between draining watcher batches and serving the run loop until cancel() sets
 * the token. Watcher events go through WatcherEventClassifier and withFolderContents, while
 * query-set notifications arrive on the run loop and become changes or a replacement of the set's
 * files. Every cache write goes through withCacheLock, and any failure becomes requestFullScan().
 * finish() clears running_ and the run loop under mutex_, then wakes waitUntilEnded().
 */
#include "backup/ScanCacheUpdaterSession.h"

#include <sstream>

#include "backup/ScanCacheLock.h"
#include "backup/ScanCacheUpdater.h"
#include "backup/WatcherEventClassifier.h"
#include "backup/WatcherService.h"
#include "foundation/QVRLog.h"
#include "foundation/StringAdditions.h"
#include "foundation/ThreadUtilities.h"
#include "model/Configuration.h"
#include "model/SpotlightBackupSet.h"
#include "platform/mdquery/MetadataQuery.h"
#include "runtime/NotificationCenter.h"
#include "runtime/RunLoop.h"

namespace tavi {

namespace {

// Releases the cache lock when the scope ends, however it ends.
class HeldCacheLock {
  public:
    // Takes nothing itself: it is built only after lockUnlessStopped has succeeded, so its one job
    // is the unlock in the destructor.
    explicit HeldCacheLock(ScanCacheLock& lock) : lock_(lock) { QVRLogDebug("Locked cache"); }
    ~HeldCacheLock() {
        QVRLogDebug("Unlocking cache...");
        lock_.unlock();
        QVRLogDebug("Unlocked cache");
    }
    HeldCacheLock(const HeldCacheLock&) = delete;
    HeldCacheLock& operator=(const HeldCacheLock&) = delete;

  private:
    ScanCacheLock& lock_;
};

// Entries that are not SetFoundFile objects, or that have an empty path, are skipped, so the
// changes built from them always name a file.
std::vector<std::shared_ptr<SetFoundFile>> foundFiles(const Dict& update, const char* key) {
    std::vector<std::shared_ptr<SetFoundFile>> files;
    for (const Value& item : lookup(update, key).asList()) {
        auto file = item.asObject<SetFoundFile>();
        if (file && !file->path().empty()) files.push_back(std::move(file));
    }
    return files;
}

// One line per change, each starting with a newline, e.g. "\n  <type> /a/b (42)". No changes give
// an empty string.
std::string describe(const std::vector<ScanCacheChange>& changes) {
    std::ostringstream text;
    for (const auto& change : changes) {
        text << "\n  " << change.type << " " << change.filename << " (" << change.size << ")";
    }
    return text.str();
}

}  // namespace

ScanCacheUpdaterSession::ScanCacheUpdaterSession(WatcherService& watcher, ScanCacheLock& cacheLock,
                                                 ConfigurationFactory configuration)
    : watcher_(watcher), cacheLock_(cacheLock), configurationFactory_(std::move(configuration)) {}

ScanCacheUpdaterSession::~ScanCacheUpdaterSession() = default;

// running_ is set before the thread exists, so running() is already true when start() returns. The
// thread holds a shared_ptr to the session, so the session must be owned by one, and it lives
// until run() returns.
void ScanCacheUpdaterSession::start() {
    {
        MutexLock guard(mutex_);
        running_ = true;
    }
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
}

// The token is set before the mutex is taken, so the loop sees it after any wake-up. The empty
// task only wakes runOnce(); before run() publishes runLoop_ or after finish() resets it nothing
// is posted, and prepare() and loop() check the token themselves.
void ScanCacheUpdaterSession::cancel() {
    cancelled_ = true;
    MutexLock guard(mutex_);
    if (runLoop_) runLoop_->post([] {});
}

bool ScanCacheUpdaterSession::running() const {
    MutexLock guard(mutex_);
    return running_;
}

bool ScanCacheUpdaterSession::waitUntilEnded(std::chrono::milliseconds wait) {
    MutexLock guard(mutex_);
    // The predicate is checked under mutex_, which finish() holds when it clears running_, so a
    // wake-up cannot be missed. On timeout it returns false.
    return guard.waitFor(ended_, wait, [this]() NO_THREAD_SAFETY_ANALYSIS { return !running_; });
}

void ScanCacheUpdaterSession::join() {
    if (thread_.joinable()) thread_.join();
}

void ScanCacheUpdaterSession::detach() {
    if (thread_.joinable()) thread_.detach();
}

void ScanCacheUpdaterSession::run() {
    setThreadName("updater");
    QVRLog("Starting");
    // Published under mutex_ so that cancel() on the service thread can post to this thread's
    // loop.
    const std::shared_ptr<RunLoop> runLoop = RunLoop::currentShared();
    {
        MutexLock guard(mutex_);
        runLoop_ = runLoop;
    }
    try {
        if (prepare()) loop(*runLoop);
    } catch (const std::exception& e) {
        // Memory or descriptors ran out: what changes from here on is not followed, so the next
        // run scans in full; the service goes on, and the next session follows changes again.
        QVRLogError("Stopped following changes: %s", e.what());
        // configuration_ is null when the factory failed or threw, and requestFullScan()
        // dereferences it.
        if (configuration_) requestFullScan();
    }
    // Runs on every path, including a failed prepare() or a throw, so no observer or query
    // outlives the session; finish() comes last, so a waiter sees the end only after this.
    stopQuerySets();
    QVRLog("Exiting");
    finish();
}

bool ScanCacheUpdaterSession::prepare() {
    // Called on the session's thread, so each session reads the settings and selection as they are
    // now.
    configuration_ = configurationFactory_();
    if (!configuration_) {
        QVRLogError("Cannot read the configuration; changes are not followed");
        return false;
    }
    // Left behind by a stop that gave up waiting: the watcher belongs to the next session now.
    if (cancelled_) return false;
    // A batch queued while the loop waits wakes it; the loop outlives no session of its own.
    watcher_.setBatchQueuedHandler([weak = std::weak_ptr<RunLoop>(RunLoop::currentShared())] {
        // lock() fails once the session's run loop is gone, so a handler the watcher still holds
        // after the session ends does nothing.
        if (const auto loop = weak.lock()) loop->post([] {});
    });
    List folders;
    for (auto& folder : ScanCacheUpdater::watchedFolders(*configuration_)) {
        folders.emplace_back(std::move(folder));
    }
    // Items are moved one by one into a List of Values, the form configureWithInfo takes.
    watcher_.configureWithInfo({{"Include", Value(std::move(folders))}});
    startQuerySets();
    return true;
}

void ScanCacheUpdaterSession::loop(RunLoop& runLoop) {
    const auto round = std::chrono::duration_cast<RunLoop::Clock::duration>(
        std::chrono::duration<double>(ScanCacheUpdater::kRoundSeconds));
    // The token is checked before every round. Without events, runOnce waits up to one round for a
    // posted wake-up (a new batch, a cancel or a query notification), then looks again.
    while (!cancelled_) {
        std::vector<WatcherEvent> events = takeWatcherEvents();
        if (events.empty()) {
            runLoop.runOnce(RunLoop::Clock::now() + round);
            continue;
        }
        applyWatcherEvents(std::move(events));
        // The query results that arrived meanwhile, without waiting.
        runLoop.runOnce(RunLoop::Clock::now());
    }
}

// Resetting runLoop_ keeps a later cancel() from posting to a finished loop. The notify comes
// after the mutex is released.
void ScanCacheUpdaterSession::finish() {
    {
        MutexLock guard(mutex_);
        running_ = false;
        runLoop_.reset();
    }
    ended_.notify_all();
}

void ScanCacheUpdaterSession::startQuerySets() {
    auto& center = NotificationCenter::defaultCenter();
    for (const auto& set : configuration_->backupSets()) {
        // A stop does not wait for every set's query to start.
        if (cancelled_) return;
        // Only active query-defined sets are started. Observers are registered on the set object
        // before startQuery(), so notifications the query posts once it runs find them.
        auto querySet = std::dynamic_pointer_cast<SpotlightBackupSet>(set);
        if (!querySet || !querySet->isActive()) continue;
        observers_.push_back(center.addObserver(
            SpotlightBackupSetUpdatedNotification, querySet.get(),
            [this](const Notification& notification) { spotlightSetUpdated(notification); }));
        observers_.push_back(center.addObserver(
            SpotlightBackupSetInitialQueryFinishedNotification, querySet.get(),
            [this](const Notification& notification) { spotlightSetQueryFinished(notification); }));
        // Kept so stopQuerySets() can stop it and querySetOf() can match notifications against it.
        querySet->startQuery();
        querySets_.push_back(std::move(querySet));
    }
}

void ScanCacheUpdaterSession::stopQuerySets() {
    // Observers go first, so no handler runs on a set while it is being stopped.
    for (uint64_t token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    observers_.clear();
    for (const auto& set : querySets_) set->stopQuery();
    querySets_.clear();
}

std::vector<WatcherEvent> ScanCacheUpdaterSession::takeWatcherEvents() {
    std::vector<WatcherEvent> events;
    // A zero wait never blocks. Every queued batch is concatenated in order, so one round applies
    // them in a single transaction.
    while (auto batch = watcher_.getChanges(std::chrono::milliseconds(0))) {
        events.insert(events.end(), std::make_move_iterator(batch->begin()),
                      std::make_move_iterator(batch->end()));
    }
    return events;
}

void ScanCacheUpdaterSession::applyWatcherEvents(std::vector<WatcherEvent> events) {
    const WatcherEventClassifier classifier(configuration_->backupFilesystem(),
                                            configuration_->backupSets());
    WatcherEventClassifier::Result result = classifier.changesForEvents(events);
    // The changes that were classified are still applied below. The full scan only covers what was
    // lost.
    if (result.eventsLost) {
        QVRLogWarning("Filesystem events are being dropped, requesting a full scan at next backup");
        requestFullScan();
    }
    if (result.changes.empty()) return;
    const bool applied = withCacheLock([&](ScanCache& cache) {
        QVRLogDebug("Adding files to the scan cache");
        if (!cache.addChangeEvents(withFolderContents(cache, std::move(result.changes)))) {
            requestFullScan();
        }
    });
    // Stopped while waiting for the lock: the next session applies them.
    if (!applied) watcher_.putBackChanges(std::move(events));
}

std::vector<ScanCacheChange> ScanCacheUpdaterSession::withFolderContents(
    ScanCache& cache, std::vector<ScanCacheChange> changes) {
    std::vector<ScanCacheChange> expanded;
    expanded.reserve(changes.size());
    // The filename is copied before the change is moved. For example, a deleted directory "/a"
    // whose cache holds "/a/x" and "/a/b/y" yields three deletions in that order, while every
    // other change passes through unchanged.
    for (auto& change : changes) {
        const bool folderGone = change.isDirectory && change.type == ScanCacheUpdateTypeDeleted;
        const std::string folder = change.filename;
        expanded.push_back(std::move(change));
        if (!folderGone) continue;
        for (auto& path : cache.enumeratorForFilesUnderPath(folder)) {
            expanded.push_back(
                ScanCacheChange{std::move(path), ScanCacheUpdateTypeDeleted, false, nullptr, -1, false});
        }
    }
    return expanded;
}

// Matches by object identity. A notification for a set this session did not start yields null and
// is ignored.
std::shared_ptr<SpotlightBackupSet> ScanCacheUpdaterSession::querySetOf(
    const Notification& notification) const {
    for (const auto& set : querySets_) {
        if (set.get() == notification.object) return set;
    }
    return nullptr;
}

void ScanCacheUpdaterSession::spotlightSetUpdated(const Notification& notification) {
    const auto set = querySetOf(notification);
    if (!set) return;
    std::vector<ScanCacheChange> changes;
    // Added and changed items both become Modified with the file's size. Removed items become
    // Deleted with size -1, each tagged with its set.
    for (const char* key : {kMetadataQueryUpdateAddedItemsKey, kMetadataQueryUpdateChangedItemsKey}) {
        for (const auto& file : foundFiles(notification.userInfo, key)) {
            changes.push_back(
                {file->path(), ScanCacheUpdateTypeModified, false, set, file->size(), false});
        }
    }
    for (const auto& file : foundFiles(notification.userInfo, kMetadataQueryUpdateRemovedItemsKey)) {
        changes.push_back({file->path(), ScanCacheUpdateTypeDeleted, false, set, -1, false});
    }
    // What the search could not read stays as it was: the next run looks again.
    requestFullScanWhenIncomplete(*set);
    // The incomplete-search check has already run, so a search that failed but reports no changes
    // still requests a full scan.
    if (changes.empty()) return;
    withCacheLock([&](ScanCache& cache) {
        QVRLogDebug("Spotlight Set changes: %s", describe(changes).c_str());
        if (!cache.addChangeEvents(changes)) requestFullScan();
    });
}

void ScanCacheUpdaterSession::spotlightSetQueryFinished(const Notification& notification) {
    const auto set = querySetOf(notification);
    if (!set) return;
    // Part of the set's files would stand for all of them.
    if (requestFullScanWhenIncomplete(*set)) return;
    withCacheLock([&](ScanCache& cache) {
        // Short-circuit: when the removal fails, the add is not tried. Either failure requests a
        // full scan.
        if (!cache.removeFilesForBackupSet(*set) || !cache.addFilesForBackupSet(*set)) {
            requestFullScan();
        }
    });
}

// The next run scans, and fails while the search stays incomplete.
bool ScanCacheUpdaterSession::requestFullScanWhenIncomplete(const SpotlightBackupSet& set) {
    const std::string reason = set.failureReason();
    // An empty reason means the search is complete.
    if (reason.empty()) return false;
    QVRLogError("The search of backup set %s is incomplete, requesting a full scan: %s",
                stringByEscapingControlCharacters(set.name()).c_str(), reason.c_str());
    requestFullScan();
    return true;
}

bool ScanCacheUpdaterSession::withCacheLock(const std::function<void(ScanCache&)>& work) {
    QVRLogDebug("Locking cache...");
    // The wait is handed the cancel token. A false result means it gave up without the lock, and
    // the caller decides what to do with its work.
    if (!cacheLock_.lockUnlessStopped([this] { return !cancelled_; })) return false;
    const HeldCacheLock held(cacheLock_);
    try {
        // The file the next run reads, looked for under the lock the run opens it under: after
        // cache.db was removed or replaced, changes go into the new file, not the one let go.
        ScanCache* cache = configuration_->currentScanCache();
        if (!cache) {
            requestFullScan();
            // Returns true so that the caller does not put events back: the full scan covers them.
            return true;
        }
        work(*cache);
    } catch (const std::exception& e) {
        QVRLogError("Scan cache update failed: %s", e.what());
        requestFullScan();
    }
    return true;
}

void ScanCacheUpdaterSession::requestFullScan() {
    try {
        // Any exception is caught so that a request made from inside a catch block, or from
        // withCacheLock, cannot escape. configuration_ must not be null here.
        configuration_->setNeedFullScan(true);
    } catch (const std::exception& e) {
        QVRLogError("Cannot request a full scan: %s", e.what());
    }
}

}  // namespace tavi
