#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/WatcherEvent.h"
#include "foundation/Mutex.h"
#include "platform/fsevents/FileSystemEventDevice.h"
#include "platform/mdquery/ChangeFeed.h"
#include "runtime/Value.h"

namespace tavi {

// How WatcherService::stop() waits: it wakes the thread and checks `slices` times, `slice` apart.
struct WatcherServiceStopTiming {
    std::chrono::milliseconds slice{1000};
    int slices = 10;
};

// Reads the kernel's file-system events on its own thread, "watcher", keeps those about regular
// files and folders under the watched paths, and queues them in batches for the scan-cache
// updater, which fetches them with getChanges().
//
// Life: the service thread makes one watcher when the service starts, start()s it ("Starting
// filesystem watcher") and stop()s it when the service ends, after the updater. A stopped
// watcher does not start again; one whose thread ended by itself (its device did not open, or
// reading failed) does, at watchAgain(), which each backup run asks for while nothing watches.
// Each start of the scan-cache updater points it at the selection (configureWithInfo with
// "Include"); until then it watches "/". As root that costs little (fanotify marks file
// systems); a service that is not root should configure it before start()
// (ScanCacheUpdater::watchedFolders), or inotify walks the whole disk first.
//
// Threads: start(), stop(), configureWithInfo() and setBatchSize() belong to the service
// thread, watchAgain() to the run's; getChanges() and putBackChanges() to the updater;
// queueBatch() to the watcher thread (and tests). Everything here may be called from any
// thread without harm; the queue is guarded by one lock whose condition is "a batch is
// waiting".
//
// Start: start() returns at once, and the thread opens the device (as root, fanotify's marks;
// otherwise an inotify watch on every folder of the selection) on its own; the service waits
// for that (waitUntilSetUp) before it answers anyone.
//
// Coalescing: a change of a path whose earlier change still waits in the queue is left out
// (WatcherEventCoalescer), so a writer that keeps writing costs one event per take of the
// updater, not one per write.
//
// Feed: while the device marks whole file systems (fanotify), the scopes the query host follows
// (changeFeed()) are added to its roots, and the changes under them go to the host, not to the
// updater's queue, whose filter stays the selection's. Under inotify they are not added, which
// would watch each of their folders: the host keeps watches of its own.
//
// Failures: a device that cannot be opened is logged with its error number and ends the
// thread, and so does an exception while reading; either queues one lost-events event first,
// so the updater asks for a full scan, and is kept as watchProblem(). A read that fails is
// ignored. The queue holds at most kMaxQueuedEvents events: what does not fit is
// dropped and one lost-events event (type 999) takes its place.
class WatcherService {
  public:
    using DeviceOpener = std::function<std::unique_ptr<FileSystemEventDevice>(
        const FileSystemEventDevice::Scope& scope, int* error)>;

    using StopTiming = WatcherServiceStopTiming;

    static constexpr size_t kMaxQueuedEvents = 100000;
    static constexpr size_t kReadBytes = 131072;
    static constexpr std::chrono::milliseconds kChangesWait{2000};
    // After the first event of a burst the thread waits this long before reading, so a burst
    // costs one wake-up rather than one per event.
    static constexpr int kGatherMilliseconds = 20;
    // How long ChangeFeed::follow() waits for the thread to read with the new scopes.
    static constexpr std::chrono::milliseconds kFollowWait{2000};

    // Watches "/" except the defaultExclude() folders, one event per batch. `opener` makes the
    // event device (by default fanotify as root, inotify otherwise).
    explicit WatcherService(DeviceOpener opener = defaultDeviceOpener(),
                            StopTiming stopTiming = {});
    // Stops the thread as stop() does.
    ~WatcherService();
    WatcherService(const WatcherService&) = delete;
    WatcherService& operator=(const WatcherService&) = delete;

    static DeviceOpener defaultDeviceOpener();
    // What nobody can select and what the service writes itself: the application-support
    // folder, the log folder, "/dev", "/proc", "/sys" and "/run".
    static std::vector<std::string> defaultExclude();

    // Starts the "watcher" thread; `watching` is true from here until the thread ends. Does
    // nothing once started or stopped.
    void start();
    // Asks the thread to end and waits for it; a thread still running after the wait is left
    // behind (logged "Not ending after %f seconds of waiting, exiting anyway"). It owns what it
    // uses, so leaving it is safe.
    void stop();
    bool watching() const;
    // Why changes may go unseen: "" while the thread reads its open device; otherwise not
    // started, the device still opening, why it could not be opened, why reading ended, or
    // stopped.
    std::string watchProblem() const;
    // Starts the thread again, as start() did, when it ended by itself; false (nothing done)
    // before start(), after stop() and while it runs.
    bool watchAgain();
    // Waits until the thread has opened its event device, from which moment every change under
    // the watched paths is seen, or has failed to (logged); false when neither happened within
    // `bound` (a device still opening) or the watcher was never started.
    bool waitUntilSetUp(std::chrono::milliseconds bound) const;

    // The oldest batch, waiting up to `wait` for one; nothing on time-out.
    std::optional<std::vector<WatcherEvent>> getChanges(std::chrono::milliseconds wait = kChangesWait);
    // Returns events that a consumer took but could not apply, ahead of everything queued.
    void putBackChanges(std::vector<WatcherEvent> events);
    // Appends a batch without the changes that waiting ones stand for, or the lost-events event
    // when the queue is full.
    void queueBatch(std::vector<WatcherEvent> batch);
    size_t queuedEventCount() const;
    // Called, on the thread that queued, after each batch is queued or put back; the updater
    // uses it to wake its run loop. Replaces the previous handler.
    void setBatchQueuedHandler(std::function<void()> handler);

    // The query host's feed of the changes under the scopes it follows; it lives on after the
    // watcher, feeding nothing.
    std::shared_ptr<ChangeFeed> changeFeed() const { return feed_; }

    // Events per batch, at least 1.
    void setBatchSize(int32_t batchSize);
    // "Include" and "Exclude" (lists of folder paths), when present, replace the two lists; a
    // running watcher follows them from its next round.
    void configureWithInfo(const Dict& info);
    std::vector<std::string> include() const;
    std::vector<std::string> exclude() const;

  private:
    struct State;
    class Feed;

    static void runThread(const std::shared_ptr<State>& state, const DeviceOpener& opener);
    // Joins a thread that ended by itself and starts a new one.
    void startThread() REQUIRES(threadMutex_);

    const std::shared_ptr<State> state_;
    const std::shared_ptr<ChangeFeed> feed_;
    const DeviceOpener opener_;
    const StopTiming stopTiming_;
    // The service thread stops what the run's thread may start again.
    Mutex threadMutex_;
    std::thread thread_ GUARDED_BY(threadMutex_);
};

}  // namespace tavi
