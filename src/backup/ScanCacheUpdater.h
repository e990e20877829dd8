#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavi {

class Configuration;
class ScanCacheLock;
class ScanCacheUpdaterSession;
class WatcherService;

// How ScanCacheUpdater::stop() waits: it checks `slice` apart, warns after `warnAfter` checks
// ("Did not end after %.0f seconds, still waiting") and leaves the thread behind after
// `giveUpAfter` ("Did not end after %.0f seconds, exiting anyway").
struct ScanCacheUpdaterStopTiming {
    std::chrono::milliseconds slice{1000};
    int warnAfter = 10;
    int giveUpAfter = 20;
};

// Keeps the scan cache current between backups. On its own thread, "updater", it turns the
// watcher's events and the live results of the active query-defined sets into scan-cache
// changes, classifies each path by the selection tree and the folder sets
// (WatcherEventClassifier), and applies them under the service's scan-cache lock. Lost events, a
// failed write and a failed replacement of a set's files store the need-full-scan setting, so
// the next backup rebuilds the cache.
//
// Each start begins a session that owns everything it uses: a fresh Configuration (settings,
// sets, selection tree), the sets' queries, its cancel token and its run loop. Per session:
// - it points the watcher at the selection (configureWithInfo with "Include" =
//   watchedFolders()), so a changed selection is watched after the restart;
// - it drains every batch the watcher has queued and applies them in one transaction (and one
//   sync) per round, to the cache.db its path names then: a file removed or replaced while the
//   service runs is let go of, and the new one opened as a run opens it (a full scan fills it
//   when it must, Configuration::scanCache());
// - between rounds it serves its run loop, where the sets' query results arrive, waiting at
//   most 2 s; a new watcher batch or stop() wakes it at once;
// - its wait for the cache lock gives up when the session is stopped, and hands the events it
//   took back to the watcher for the next session.
//
// Life and threads: made, started and stopped on the service thread. The service starts it
// after the watcher ("Starting scan cache updater"), stops it before the watcher when it ends,
// and reloadConfiguration() restarts it (stop(), then start()) so the changed selection is read
// again. start() never blocks; stop() normally returns at once. The watcher and the lock are
// not owned: they must outlive the updater and any session it left behind, which the service
// guarantees by keeping both for the life of the process.
class ScanCacheUpdater {
  public:
    using ConfigurationFactory = std::function<std::unique_ptr<Configuration>()>;

    using StopTiming = ScanCacheUpdaterStopTiming;

    // How long a session waits for something to do before it looks round again.
    static constexpr double kRoundSeconds = 2.0;

    // `configuration` makes each session's Configuration (by default the shared state.db of
    // the service).
    ScanCacheUpdater(WatcherService& watcher, ScanCacheLock& cacheLock,
                     ConfigurationFactory configuration = defaultConfigurationFactory(),
                     StopTiming stopTiming = {});
    // Stops the running session as stop() does.
    ~ScanCacheUpdater();
    ScanCacheUpdater(const ScanCacheUpdater&) = delete;
    ScanCacheUpdater& operator=(const ScanCacheUpdater&) = delete;

    static ConfigurationFactory defaultConfigurationFactory();
    // The folders whose changes matter: the topmost folders the selection tree includes and
    // the folders of the active folder sets (query sets watch their own folders).
    static std::vector<std::string> watchedFolders(Configuration& configuration);

    // Starts a new session on a new "updater" thread, stopping a running one first.
    void start();
    // Cancels the session and waits for its thread as StopTiming says.
    void stop();
    // True while the current session's thread runs.
    bool running() const;

  private:
    WatcherService& watcher_;
    ScanCacheLock& cacheLock_;
    const ConfigurationFactory configuration_;
    const StopTiming stopTiming_;
    std::shared_ptr<ScanCacheUpdaterSession> session_;
};

}  // namespace tavi
