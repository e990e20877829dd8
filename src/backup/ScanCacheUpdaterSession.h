#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "backup/WatcherEvent.h"
#include "foundation/Mutex.h"
#include "model/ScanCache.h"

namespace tavi {

class Configuration;
class RunLoop;
class ScanCacheLock;
class SpotlightBackupSet;
class WatcherService;
struct Notification;

// One run of the scan-cache updater (ScanCacheUpdater.h says what it does): a thread, "updater",
// with its own Configuration, query sets, run loop and cancel token. The thread holds the session
// alive, so a thread that outlives its stop uses only what is its own; once cancelled it takes
// no more events, and a wait for the cache lock gives up.
//
// Threads: start(), cancel(), waitUntilEnded(), join() and detach() belong to the thread that
// owns the updater (the service thread); everything else runs on the session's thread.
class ScanCacheUpdaterSession : public std::enable_shared_from_this<ScanCacheUpdaterSession> {
  public:
    using ConfigurationFactory = std::function<std::unique_ptr<Configuration>()>;

    ScanCacheUpdaterSession(WatcherService& watcher, ScanCacheLock& cacheLock,
                            ConfigurationFactory configuration);
    ~ScanCacheUpdaterSession();
    ScanCacheUpdaterSession(const ScanCacheUpdaterSession&) = delete;
    ScanCacheUpdaterSession& operator=(const ScanCacheUpdaterSession&) = delete;

    // Starts the thread; running() is true from here until it ends.
    void start() EXCLUDES(mutex_);
    // Sets the cancel token and wakes the thread.
    void cancel() EXCLUDES(mutex_);
    bool running() const EXCLUDES(mutex_);
    // Waits up to `wait` for the thread to end; true when it has.
    bool waitUntilEnded(std::chrono::milliseconds wait) EXCLUDES(mutex_);
    void join();
    void detach();

  private:
    void run();
    bool prepare();
    void loop(RunLoop& runLoop);
    void finish() EXCLUDES(mutex_);

    void startQuerySets();
    void stopQuerySets();
    std::vector<WatcherEvent> takeWatcherEvents();
    void applyWatcherEvents(std::vector<WatcherEvent> events);
    // Deletions of folders take the catalogued files below them along.
    static std::vector<ScanCacheChange> withFolderContents(ScanCache& cache,
                                                           std::vector<ScanCacheChange> changes);
    void spotlightSetUpdated(const Notification& notification);
    void spotlightSetQueryFinished(const Notification& notification);
    // True (and logged) when the set's search is incomplete.
    bool requestFullScanWhenIncomplete(const SpotlightBackupSet& set);
    std::shared_ptr<SpotlightBackupSet> querySetOf(const Notification& notification) const;
    // Runs `work` holding the cache lock, on cache.db as its path names it then; false, without
    // running it, when the session was cancelled while waiting. A cache.db that cannot be opened
    // or a failure of `work` (an exception) requests a full scan.
    bool withCacheLock(const std::function<void(ScanCache&)>& work);
    void requestFullScan();

    ANY_THREAD
    WatcherService& watcher_;
    ScanCacheLock& cacheLock_;
    const ConfigurationFactory configurationFactory_;
    std::atomic<bool> cancelled_{false};

    mutable Mutex mutex_;
    std::condition_variable ended_;
    bool running_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<RunLoop> runLoop_ GUARDED_BY(mutex_);

    OWNING_THREAD_ONLY
    std::thread thread_;

    // The session's thread only.
    std::unique_ptr<Configuration> configuration_;
    std::vector<std::shared_ptr<SpotlightBackupSet>> querySets_;
    std::vector<uint64_t> observers_;
};

}  // namespace tavi
