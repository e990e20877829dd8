#include "backup/WatcherService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include "backup/WatcherEventCoalescer.h"
#include "backup/WatcherRecordParser.h"
#include "foundation/AppPaths.h"
#include "foundation/Mutex.h"
#include "foundation/QVRLog.h"
#include "foundation/PathPrefix.h"
#include "foundation/ThreadUtilities.h"
#include "platform/fsevents/MountTable.h"

namespace tavi {

namespace {

struct Batch {
    std::vector<WatcherEvent> events;
    // The lost-events event that stands for batches the full queue turned away.
    bool overflowMarker = false;
};

// What the thread works with; refreshed when the service is reconfigured.
struct Settings {
    // The selection's.
    FileSystemEventDevice::Scope scope;
    // The query host's.
    std::vector<std::string> followed;
    int32_t batchSize = 1;
};

// What the feed covers while the thread reads with a device that marks whole file systems.
struct Reading {
    std::vector<std::string> followed;
    std::vector<std::string> skipped;
    std::vector<int> mounts;
};

// The selection's filter, and the feed's while scopes are followed.
struct Parsers {
    WatcherRecordParser selection;
    std::optional<WatcherRecordParser> feed;
};

// The followed scopes are the device's roots too only where they cost no watch per folder.
FileSystemEventDevice::Scope deviceScope(const FileSystemEventDevice& device,
                                         const Settings& settings) {
    FileSystemEventDevice::Scope scope = settings.scope;
    if (device.marksFileSystems())
        scope.roots.insert(scope.roots.end(), settings.followed.begin(), settings.followed.end());
    return scope;
}

// Events lost about a mount that the device could not mark cost the feed nothing: its folders
// are not covered and keep the host's own watches. Lost events about a folder that is gone (a
// folder above a scope moved) or on a mount seen whole do.
bool costsTheFeed(const WatcherEvent& lost, const Reading& reading) {
    if (!lost.src) return true;
    const std::optional<int> mount = MountTable::mountOfFolder(*lost.src);
    return !mount ||
           std::find(reading.mounts.begin(), reading.mounts.end(), *mount) != reading.mounts.end();
}

// In the query host's terms: a rename is the old path gone and the new one appeared.
std::vector<InotifyWatcher::Event> hostEventsOf(const std::vector<WatcherEvent>& events) {
    std::vector<InotifyWatcher::Event> changes;
    for (const WatcherEvent& event : events) {
        if (!event.src) continue;
        switch (event.type) {
            case kFileSystemEventDeleted:
                changes.push_back({*event.src, event.is_dir, true, false});
                break;
            case kFileSystemEventRenamed:
                changes.push_back({*event.src, event.is_dir, true, false});
                if (event.dst) changes.push_back({*event.dst, event.is_dir, false, true});
                break;
            case kFileSystemEventCreated:
            case kFileSystemEventFolderCreated:
                changes.push_back({*event.src, event.is_dir, false, true});
                break;
            default:
                changes.push_back({*event.src, event.is_dir, false, false});
                break;
        }
    }
    return changes;
}

std::vector<std::string> stringsOf(const Value& list) {
    std::vector<std::string> strings;
    for (const Value& item : list.asList()) strings.push_back(item.asString());
    return strings;
}

}  // namespace

// Shared by the service and its thread, so a thread left behind by stop() outlives nothing it
// uses.
struct WatcherService::State {
    State() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wakeErrno(wakeFd < 0 ? errno : 0) {}
    ~State() {
        if (wakeFd >= 0) close(wakeFd);
    }

    // Interrupts the thread's wait for events.
    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = write(wakeFd, &one, sizeof one);
    }

    void drainWake() const {
        uint64_t count;
        [[maybe_unused]] const ssize_t ignored = read(wakeFd, &count, sizeof count);
    }

    void queueBatch(std::vector<WatcherEvent> batch) EXCLUDES(mutex);
    Settings takeSettings() EXCLUDES(mutex);
    bool isReconfigured() EXCLUDES(mutex) {
        MutexLock guard(mutex);
        return reconfigured;
    }
    // Reads and queues until cancelled; raises when the device can no longer be waited on.
    void watch(FileSystemEventDevice& device, Settings settings) EXCLUDES(mutex);
    void parseInto(const Parsers& parsers, const uint8_t* data, size_t size, int32_t batchSize)
        EXCLUDES(mutex);
    // Says what the feed covers now that the device reads with `settings`, and the filters.
    Parsers readWith(const FileSystemEventDevice& device, const Settings& settings)
        EXCLUDES(mutex);
    // Publishes the mounts the device sees whole again when they changed.
    void refreshMounts(const FileSystemEventDevice& device) EXCLUDES(mutex);
    void feed(const std::vector<WatcherEvent>& events) EXCLUDES(receiverMutex);
    // Whether the feed reads with the scopes asked for last, or never will.
    bool followSettled() REQUIRES(mutex) {
        return !deviceOpen || !deviceMarksFileSystems || (reading && reading->followed == followed);
    }

    ANY_THREAD
    const int wakeFd;
    const int wakeErrno;
    std::atomic<bool> cancelled{false};

    Mutex mutex;
    // Notified when a batch is queued and when the thread ends.
    std::condition_variable changed;
    std::deque<Batch> queue GUARDED_BY(mutex);
    size_t queuedEvents GUARDED_BY(mutex) = 0;
    bool overflowQueued GUARDED_BY(mutex) = false;
    WatcherEventCoalescer coalescer GUARDED_BY(mutex);
    bool started GUARDED_BY(mutex) = false;
    bool watching GUARDED_BY(mutex) = false;
    // The thread has opened its device or failed to.
    bool setUp GUARDED_BY(mutex) = false;
    // The thread reads its open device.
    bool deviceOpen GUARDED_BY(mutex) = false;
    // Why the last thread could not open its device or stopped reading it.
    std::string problem GUARDED_BY(mutex);
    std::vector<std::string> include GUARDED_BY(mutex){"/"};
    std::vector<std::string> exclude GUARDED_BY(mutex){WatcherService::defaultExclude()};
    int32_t batchSize GUARDED_BY(mutex) = 1;
    // Set by configureWithInfo(), taken by the thread.
    bool reconfigured GUARDED_BY(mutex) = false;
    std::function<void()> batchQueued GUARDED_BY(mutex);
    // The query host's scopes, and what the feed covers while the thread reads (none under
    // inotify).
    std::vector<std::string> followed GUARDED_BY(mutex);
    bool deviceMarksFileSystems GUARDED_BY(mutex) = false;
    std::shared_ptr<const Reading> reading GUARDED_BY(mutex);

    // Held while the receiver is called, so that it can be taken away safely.
    Mutex receiverMutex;
    ChangeFeed::Receiver* receiver GUARDED_BY(receiverMutex) = nullptr;
};

class WatcherService::Feed : public ChangeFeed {
  public:
    explicit Feed(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void setReceiver(Receiver* receiver) override {
        MutexLock guard(state_->receiverMutex);
        state_->receiver = receiver;
    }

    bool follow(const std::vector<std::string>& scopes) override {
        MutexLock guard(state_->mutex);
        if (state_->followed != scopes) {
            state_->followed = scopes;
            state_->reconfigured = true;
            state_->wake();
        }
        guard.waitFor(state_->changed, kFollowWait,
                      [this]() NO_THREAD_SAFETY_ANALYSIS { return state_->followSettled(); });
        return state_->deviceOpen && state_->reading && state_->reading->followed == scopes;
    }

    // Not a folder at, above or below a skipped one, whose events the device drops; on a
    // mount whose file system it sees whole, under the path that mount gives it.
    bool covers(const std::string& folder) const override {
        std::shared_ptr<const Reading> reading;
        {
            MutexLock guard(state_->mutex);
            if (state_->deviceOpen) reading = state_->reading;
        }
        if (!reading || !arrayHasStringPrefixingString(reading->followed, folder)) return false;
        for (const auto& skipped : reading->skipped) {
            if (pathHasPrefix(folder, skipped) || pathHasPrefix(skipped, folder)) return false;
        }
        const std::optional<int> mount = MountTable::mountOfFolder(folder);
        return mount && std::find(reading->mounts.begin(), reading->mounts.end(), *mount) !=
                            reading->mounts.end();
    }

  private:
    const std::shared_ptr<State> state_;
};

WatcherService::WatcherService(DeviceOpener opener, StopTiming stopTiming)
    : state_(std::make_shared<State>()),
      feed_(std::make_shared<Feed>(state_)),
      opener_(std::move(opener)),
      stopTiming_(stopTiming) {}

WatcherService::~WatcherService() {
    stop();
}

WatcherService::DeviceOpener WatcherService::defaultDeviceOpener() {
    return [](const FileSystemEventDevice::Scope& scope, int* error) {
        return FileSystemEventDevice::open(scope, error);
    };
}

std::vector<std::string> WatcherService::defaultExclude() {
    std::vector<std::string> exclude{applicationSupportPath()};
    exclude.push_back(std::filesystem::path(logFilePath()).parent_path());
    for (const char* folder : {"/dev", "/proc", "/sys", "/run"}) exclude.push_back(folder);
    return exclude;
}

void WatcherService::start() {
    MutexLock threadGuard(threadMutex_);
    {
        MutexLock guard(state_->mutex);
        if (state_->started || state_->cancelled) return;
        state_->started = true;
    }
    startThread();
}

bool WatcherService::watchAgain() {
    MutexLock threadGuard(threadMutex_);
    {
        MutexLock guard(state_->mutex);
        if (!state_->started || state_->watching || state_->cancelled) return false;
    }
    QVRLog("Trying again to watch the file system");
    startThread();
    return true;
}

void WatcherService::startThread() {
    if (thread_.joinable()) thread_.join();
    {
        MutexLock guard(state_->mutex);
        state_->watching = true;
        state_->setUp = false;
        state_->problem.clear();
    }
    thread_ = std::thread(runThread, state_, opener_);
}

bool WatcherService::watching() const {
    MutexLock guard(state_->mutex);
    return state_->watching;
}

std::string WatcherService::watchProblem() const {
    MutexLock guard(state_->mutex);
    if (state_->deviceOpen) return "";
    if (!state_->problem.empty()) return state_->problem;
    if (state_->cancelled) return "the watcher was stopped";
    if (!state_->started) return "the watcher has not started";
    return "the file-system watch is being set up";
}

bool WatcherService::waitUntilSetUp(std::chrono::milliseconds bound) const {
    MutexLock guard(state_->mutex);
    if (!state_->started) return false;
    return guard.waitFor(state_->changed, bound,
                         [this]() NO_THREAD_SAFETY_ANALYSIS { return state_->setUp; });
}

void WatcherService::stop() {
    state_->cancelled = true;
    MutexLock threadGuard(threadMutex_);
    if (!thread_.joinable()) return;
    for (int slice = 0; slice < stopTiming_.slices; ++slice) {
        state_->wake();
        MutexLock guard(state_->mutex);
        const bool ended = guard.waitFor(state_->changed, stopTiming_.slice,
                                         [this]() NO_THREAD_SAFETY_ANALYSIS {
                                             return !state_->watching;
                                         });
        if (ended) break;
    }
    if (watching()) {
        const double waited =
            std::chrono::duration<double>(stopTiming_.slice * stopTiming_.slices).count();
        QVRLog("Not ending after %f seconds of waiting, exiting anyway", waited);
        thread_.detach();
        return;
    }
    thread_.join();
}

std::optional<std::vector<WatcherEvent>> WatcherService::getChanges(std::chrono::milliseconds wait) {
    MutexLock guard(state_->mutex);
    guard.waitFor(state_->changed, wait,
                  [this]() NO_THREAD_SAFETY_ANALYSIS { return !state_->queue.empty(); });
    if (state_->queue.empty()) return std::nullopt;
    Batch batch = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->queuedEvents -= batch.events.size();
    if (batch.overflowMarker) state_->overflowQueued = false;
    state_->coalescer.forgetQueued();
    return std::move(batch.events);
}

void WatcherService::putBackChanges(std::vector<WatcherEvent> events) {
    if (events.empty()) return;
    std::function<void()> handler;
    {
        MutexLock guard(state_->mutex);
        state_->queuedEvents += events.size();
        state_->queue.push_front(Batch{std::move(events), false});
        handler = state_->batchQueued;
    }
    state_->changed.notify_all();
    if (handler) handler();
}

void WatcherService::queueBatch(std::vector<WatcherEvent> batch) {
    state_->queueBatch(std::move(batch));
}

size_t WatcherService::queuedEventCount() const {
    MutexLock guard(state_->mutex);
    return state_->queuedEvents;
}

void WatcherService::setBatchQueuedHandler(std::function<void()> handler) {
    MutexLock guard(state_->mutex);
    state_->batchQueued = std::move(handler);
}

void WatcherService::setBatchSize(int32_t batchSize) {
    {
        MutexLock guard(state_->mutex);
        state_->batchSize = std::max<int32_t>(batchSize, 1);
        state_->reconfigured = true;
    }
    state_->wake();
}

void WatcherService::configureWithInfo(const Dict& info) {
    {
        MutexLock guard(state_->mutex);
        if (const Value& include = lookup(info, "Include"); !include.isNull()) {
            state_->include = stringsOf(include);
        }
        if (const Value& exclude = lookup(info, "Exclude"); !exclude.isNull()) {
            state_->exclude = stringsOf(exclude);
        }
        state_->reconfigured = true;
    }
    state_->wake();
}

std::vector<std::string> WatcherService::include() const {
    MutexLock guard(state_->mutex);
    return state_->include;
}

std::vector<std::string> WatcherService::exclude() const {
    MutexLock guard(state_->mutex);
    return state_->exclude;
}

void WatcherService::State::queueBatch(std::vector<WatcherEvent> batch) {
    std::function<void()> handler;
    {
        MutexLock guard(mutex);
        std::erase_if(batch, [&](const WatcherEvent& event) NO_THREAD_SAFETY_ANALYSIS {
            return !coalescer.admit(event);
        });
        if (batch.empty()) return;
        if (queuedEvents + batch.size() <= kMaxQueuedEvents) {
            queuedEvents += batch.size();
            queue.push_back(Batch{std::move(batch), false});
        } else {
            // What the dropped events were let in for is not waiting.
            coalescer.forgetQueued();
            if (overflowQueued) return;
            QVRLogWarning("Event queue full, dropping events");
            overflowQueued = true;
            queuedEvents += 1;
            queue.push_back(Batch{{WatcherEvent{}}, true});
        }
        handler = batchQueued;
    }
    changed.notify_all();
    if (handler) handler();
}

Settings WatcherService::State::takeSettings() {
    MutexLock guard(mutex);
    reconfigured = false;
    return Settings{{include, exclude}, followed, batchSize};
}

Parsers WatcherService::State::readWith(const FileSystemEventDevice& device,
                                        const Settings& settings) {
    std::shared_ptr<const Reading> now;
    if (device.marksFileSystems()) {
        now = std::make_shared<const Reading>(
            Reading{settings.followed, settings.scope.skipped, device.mountsSeenWhole()});
    }
    {
        MutexLock guard(mutex);
        reading = now;
    }
    changed.notify_all();
    Parsers parsers{{settings.scope.roots, settings.scope.skipped}, std::nullopt};
    if (now && !settings.followed.empty()) {
        parsers.feed.emplace(settings.followed, settings.scope.skipped,
                             WatcherRecordParser::Kinds::All);
    }
    return parsers;
}

// Mounts come and go; one gone may lend its id to a new one.
void WatcherService::State::refreshMounts(const FileSystemEventDevice& device) {
    if (!device.marksFileSystems()) return;
    std::vector<int> mounts = device.mountsSeenWhole();
    MutexLock guard(mutex);
    if (!reading || reading->mounts == mounts) return;
    reading = std::make_shared<const Reading>(
        Reading{reading->followed, reading->skipped, std::move(mounts)});
}

void WatcherService::State::feed(const std::vector<WatcherEvent>& events) {
    std::shared_ptr<const Reading> now;
    {
        MutexLock guard(mutex);
        now = reading;
    }
    const bool lost = std::any_of(events.begin(), events.end(), [&](const WatcherEvent& event) {
        return event.type == kFileSystemEventsDropped && (!now || costsTheFeed(event, *now));
    });
    std::vector<InotifyWatcher::Event> changes = hostEventsOf(events);
    MutexLock guard(receiverMutex);
    if (!receiver) return;
    if (lost) receiver->lost();
    if (!changes.empty()) receiver->changed(std::move(changes));
}

void WatcherService::State::watch(FileSystemEventDevice& device, Settings settings) {
    if (device.marksFileSystems() && !settings.followed.empty())
        device.setScope(deviceScope(device, settings));
    Parsers parsers = readWith(device, settings);
    std::vector<uint8_t> buffer(kReadBytes);
    while (!cancelled) {
        std::vector<pollfd> ready = device.pollDescriptors();
        ready.push_back({wakeFd, POLLIN, 0});
        if (poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (cancelled) break;
        if (!ready.back().revents) {
            // Events come in bursts: one wake-up for the burst, not one for each event. A stop
            // or a new configuration still ends the pause.
            pollfd wake{wakeFd, POLLIN, 0};
            poll(&wake, 1, kGatherMilliseconds);
            ready.back().revents = wake.revents;
        }
        if (ready.back().revents) drainWake();
        ready.pop_back();
        for (;;) {
            // Checked before every read, so records read after a change are judged by it.
            if (isReconfigured()) {
                settings = takeSettings();
                device.setScope(deviceScope(device, settings));
                parsers = readWith(device, settings);
            }
            const size_t got = device.read(buffer.data(), buffer.size(), ready);
            if (got == 0 || cancelled) break;
            parseInto(parsers, buffer.data(), got, settings.batchSize);
            ready.clear();
        }
        refreshMounts(device);
    }
}

void WatcherService::State::parseInto(const Parsers& parsers, const uint8_t* data, size_t size,
                                      int32_t batchSize) {
    std::vector<WatcherEvent> batch;
    parsers.selection.parse(data, size, [&](WatcherEvent event) {
        batch.push_back(std::move(event));
        if (batch.size() >= static_cast<size_t>(batchSize)) queueBatch(std::exchange(batch, {}));
    });
    // Records arrive whole, so a batch that is not full yet waits for no later buffer.
    if (!batch.empty()) queueBatch(std::move(batch));
    if (!parsers.feed) return;
    std::vector<WatcherEvent> fed;
    parsers.feed->parse(data, size, [&](WatcherEvent event) { fed.push_back(std::move(event)); });
    if (!fed.empty()) feed(fed);
}

void WatcherService::runThread(const std::shared_ptr<State>& state, const DeviceOpener& opener) {
    setThreadName("watcher");
    int error = 0;
    Settings settings = state->takeSettings();
    std::unique_ptr<FileSystemEventDevice> device;
    std::string problem;
    if (state->wakeFd < 0) {
        problem = std::string("Could not get the watcher's wake descriptor: ") +
                  strerror(state->wakeErrno);
    } else {
        device = opener(settings.scope, &error);
        if (!device) {
            problem = "Could not open the file-system event device: " +
                      FileSystemEventDevice::inotifyFailure(error);
        }
    }
    if (device) {
        QVRLog("Configured and watching");
    } else {
        QVRLogError("%s", problem.c_str());
        // Nothing will be watched: the next backup must look at everything.
        state->queueBatch({WatcherEvent{}});
    }
    {
        MutexLock guard(state->mutex);
        state->setUp = true;
        state->deviceOpen = device != nullptr;
        state->deviceMarksFileSystems = device && device->marksFileSystems();
        state->problem = problem;
    }
    state->changed.notify_all();
    if (device) {
        // Memory that runs out while events are read ends the watching, not the service.
        try {
            state->watch(*device, std::move(settings));
        } catch (const std::exception& e) {
            problem = std::string("Stopped watching: ") + e.what();
            QVRLogError("%s", problem.c_str());
            state->queueBatch({WatcherEvent{}});
        }
    }
    QVRLog("Exiting");
    bool fed;
    {
        MutexLock guard(state->mutex);
        fed = state->reading != nullptr;
        state->reading.reset();
        state->deviceOpen = false;
        state->problem = problem;
        state->watching = false;
    }
    state->changed.notify_all();
    if (fed) {
        MutexLock guard(state->receiverMutex);
        if (state->receiver) state->receiver->ended();
    }
}

}  // namespace tavi
