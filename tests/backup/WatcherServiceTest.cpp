#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/WatcherService.h"
#include "foundation/PathPrefix.h"
#include "platform/fsevents/MountTable.h"
#include "support/Eventually.h"
#include "support/StderrCapture.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;

WatcherEvent change(const std::string& path) {
    return WatcherEvent{kFileSystemEventContentChanged, false, path, std::nullopt};
}

WatcherEvent folderChange(const std::string& path) {
    return WatcherEvent{kFileSystemEventAttributesChanged, true, path, std::nullopt};
}

WatcherEvent deletion(const std::string& path) {
    return WatcherEvent{kFileSystemEventDeleted, false, path, std::nullopt};
}

WatcherEvent rename(const std::string& from, const std::string& to) {
    return WatcherEvent{kFileSystemEventRenamed, false, from, to};
}

// Every event waiting, in order.
std::vector<WatcherEvent> takeAll(WatcherService& watcher) {
    std::vector<WatcherEvent> events;
    while (auto batch = watcher.getChanges(std::chrono::milliseconds(0))) {
        events.insert(events.end(), batch->begin(), batch->end());
    }
    return events;
}

// What a test and its fake device share; the device itself belongs to the watcher thread.
struct FakeDeviceControl {
    FakeDeviceControl() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~FakeDeviceControl() { close(fd); }

    void push(FileSystemEventRecord record) {
        {
            std::lock_guard guard(mutex);
            records.push_back(std::move(record));
        }
        const uint64_t one = 1;
        EXPECT_EQ(write(fd, &one, sizeof one), 8);
    }

    std::optional<FileSystemEventDevice::Scope> lastScope() {
        std::lock_guard guard(mutex);
        return scope;
    }

    void waitUntilDestroyed() {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return destroyed; }));
    }

    const int fd;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FileSystemEventRecord> records;
    std::optional<FileSystemEventDevice::Scope> scope;
    bool destroyed = false;
    // A device that marks whole file systems, and sees these mounts whole.
    bool marks = false;
    std::vector<int> mounts;
    // When set, the next read waits for it, after telling `hanging`: a device that hangs.
    std::optional<std::shared_future<void>> hang;
    // When set, the next read raises it: memory that ran out while reading.
    std::optional<std::string> failure;
    std::promise<void> hanging;
};

class FakeDevice : public FileSystemEventDevice {
  public:
    explicit FakeDevice(std::shared_ptr<FakeDeviceControl> control) : control_(std::move(control)) {}
    ~FakeDevice() override {
        std::lock_guard guard(control_->mutex);
        control_->destroyed = true;
        control_->changed.notify_all();
    }
    const char* name() const override { return "fake"; }
    std::vector<pollfd> pollDescriptors() const override { return {{control_->fd, POLLIN, 0}}; }
    void setScope(const Scope& scope) override {
        std::lock_guard guard(control_->mutex);
        control_->scope = scope;
    }
    bool marksFileSystems() const override { return control_->marks; }
    std::vector<int> mountsSeenWhole() const override { return control_->mounts; }

  private:
    void collect() override {
        std::optional<std::shared_future<void>> hang;
        std::optional<std::string> failure;
        {
            std::lock_guard guard(control_->mutex);
            hang = control_->hang;
            failure = std::exchange(control_->failure, std::nullopt);
        }
        if (hang) {
            control_->hanging.set_value();
            hang->wait();
        }
        if (failure) throw std::runtime_error(*failure);
        uint64_t count;
        [[maybe_unused]] const ssize_t drained = ::read(control_->fd, &count, sizeof count);
        std::lock_guard guard(control_->mutex);
        for (const auto& record : control_->records) emit(record);
        control_->records.clear();
    }

    std::shared_ptr<FakeDeviceControl> control_;
};

FileSystemEventRecord fileRecord(const std::string& path, uint32_t mode = S_IFREG | 0644) {
    FileSystemEventRecord record;
    record.type = kFileSystemEventContentChanged;
    record.path = path;
    record.mode = mode;
    return record;
}

// What a change feed hands on.
class RecordingReceiver : public ChangeFeed::Receiver {
  public:
    void changed(std::vector<InotifyWatcher::Event> events) override {
        std::lock_guard guard(mutex_);
        for (const auto& event : events) paths_.push_back(event.path);
    }
    void lost() override {
        std::lock_guard guard(mutex_);
        ++lost_;
    }
    void ended() override {
        std::lock_guard guard(mutex_);
        ended_ = true;
    }
    std::vector<std::string> paths() {
        std::lock_guard guard(mutex_);
        return paths_;
    }
    int lostCount() {
        std::lock_guard guard(mutex_);
        return lost_;
    }
    bool hasEnded() {
        std::lock_guard guard(mutex_);
        return ended_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> paths_;
    int lost_ = 0;
    bool ended_ = false;
};

bool contains(const std::vector<std::string>& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

class WatcherServiceTest : public ::testing::Test {
  protected:
    WatcherService::DeviceOpener fakeOpener() { return fakeOpener(control_); }
    static WatcherService::DeviceOpener fakeOpener(std::shared_ptr<FakeDeviceControl> control) {
        return [control](const FileSystemEventDevice::Scope& scope, int*) {
            auto device = std::make_unique<FakeDevice>(control);
            device->setScope(scope);
            return device;
        };
    }

    // The default exclude list names the system's folders under it.
    ScopedTaviRoot folder_;
    std::shared_ptr<FakeDeviceControl> control_ = std::make_shared<FakeDeviceControl>();
};

TEST_F(WatcherServiceTest, BatchesComeOutInOrderAndAnEmptyQueueTimesOut) {
    WatcherService watcher(fakeOpener());
    EXPECT_EQ(watcher.getChanges(10ms), std::nullopt);
    watcher.queueBatch({change("/a")});
    watcher.queueBatch({change("/b"), change("/c")});
    watcher.queueBatch({change("/d")});
    EXPECT_EQ(watcher.queuedEventCount(), 4u);
    EXPECT_EQ(watcher.getChanges(0ms), (std::vector<WatcherEvent>{change("/a")}));
    // What a consumer could not apply goes back ahead of the rest.
    watcher.putBackChanges({change("/a")});
    EXPECT_EQ(watcher.getChanges(0ms), (std::vector<WatcherEvent>{change("/a")}));
    EXPECT_EQ(watcher.getChanges(0ms), (std::vector<WatcherEvent>{change("/b"), change("/c")}));
    EXPECT_EQ(watcher.getChanges(0ms), (std::vector<WatcherEvent>{change("/d")}));
    EXPECT_EQ(watcher.queuedEventCount(), 0u);
    EXPECT_EQ(watcher.getChanges(10ms), std::nullopt);
}

TEST_F(WatcherServiceTest, AFullQueueTurnsWhatItDropsIntoOneLostEventsEvent) {
    WatcherService watcher(fakeOpener());
    for (size_t i = 0; i < WatcherService::kMaxQueuedEvents; ++i) {
        watcher.queueBatch({change("/a" + std::to_string(i))});
    }
    watcher.queueBatch({change("/dropped-1")});
    watcher.queueBatch({change("/dropped-2"), change("/dropped-3")});
    EXPECT_EQ(watcher.queuedEventCount(), WatcherService::kMaxQueuedEvents + 1);
    std::vector<WatcherEvent> last;
    for (size_t i = 0; i <= WatcherService::kMaxQueuedEvents; ++i) last = *watcher.getChanges(0ms);
    EXPECT_EQ(last, (std::vector<WatcherEvent>{WatcherEvent{}}));
    EXPECT_EQ(last[0].type, kFileSystemEventsDropped);
    EXPECT_EQ(watcher.getChanges(0ms), std::nullopt);

    // Once the marker has been taken, a new loss is reported again.
    for (size_t i = 0; i < WatcherService::kMaxQueuedEvents + 2; ++i) {
        watcher.queueBatch({change("/b" + std::to_string(i))});
    }
    EXPECT_EQ(watcher.queuedEventCount(), WatcherService::kMaxQueuedEvents + 1);
}

// A writer that keeps writing costs one waiting event per path, however often it writes; the
// change of a path after a deletion or a rename (of any path) or lost events still comes after
// them, since the path may have gone and come back meanwhile.
TEST_F(WatcherServiceTest, AChangeThatAWaitingOneStandsForIsNotQueued) {
    struct Case {
        const char* name;
        std::vector<std::vector<WatcherEvent>> queued;
        std::vector<WatcherEvent> waiting;
    };
    const Case cases[] = {
        {"two files written in turn",
         {{change("/a")}, {change("/b")}, {change("/a")}, {change("/b"), change("/a")}},
         {change("/a"), change("/b")}},
        {"written many times in one batch",
         {{change("/a"), change("/a"), change("/b"), change("/a")}},
         {change("/a"), change("/b")}},
        {"a file and a folder at one path", {{change("/a"), folderChange("/a"), change("/a")}},
         {change("/a"), folderChange("/a")}},
        {"deleted and made again",
         {{change("/a")}, {deletion("/a")}, {change("/a")}, {change("/a")}},
         {change("/a"), deletion("/a"), change("/a")}},
        {"another path renamed between",
         {{change("/a")}, {rename("/b", "/a")}, {change("/a")}},
         {change("/a"), rename("/b", "/a"), change("/a")}},
        {"events lost between", {{change("/a")}, {WatcherEvent{}}, {change("/a")}},
         {change("/a"), WatcherEvent{}, change("/a")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatcherService watcher(fakeOpener());
        for (const auto& batch : c.queued) watcher.queueBatch(batch);
        EXPECT_EQ(watcher.queuedEventCount(), c.waiting.size());
        EXPECT_EQ(takeAll(watcher), c.waiting);
    }

    // Once taken, a change is no longer waiting: the next one is queued, since the updater may
    // have applied the first before this write.
    WatcherService watcher(fakeOpener());
    watcher.queueBatch({change("/a"), change("/b")});
    ASSERT_TRUE(watcher.getChanges(0ms));
    watcher.queueBatch({change("/a")});
    EXPECT_EQ(takeAll(watcher), std::vector<WatcherEvent>{change("/a")});
}

TEST_F(WatcherServiceTest, EventsFlowFromTheDeviceThroughTheFilter) {
    WatcherService watcher(fakeOpener());
    watcher.configureWithInfo({{"Include", List{"/home"}}});
    int batches = 0;
    watcher.setBatchQueuedHandler([&] { ++batches; });
    StderrCapture log(folder_ / "log");
    watcher.start();
    EXPECT_TRUE(watcher.watching());
    control_->push(fileRecord("/home/a/link", S_IFLNK | 0777));
    control_->push(fileRecord("/elsewhere/b"));
    control_->push(fileRecord("/home/a/doc"));
    EXPECT_EQ(watcher.getChanges(10s), (std::vector<WatcherEvent>{change("/home/a/doc")}));

    // A new configuration reaches the device and the filter.
    watcher.configureWithInfo({{"Include", List{"/elsewhere"}}, {"Exclude", List{"/elsewhere/x"}}});
    ASSERT_TRUE(eventually([&] { return control_->lastScope()->roots[0] == "/elsewhere"; }));
    control_->push(fileRecord("/home/a/doc"));
    control_->push(fileRecord("/elsewhere/x/c"));
    control_->push(fileRecord("/elsewhere/b"));
    EXPECT_EQ(watcher.getChanges(10s), (std::vector<WatcherEvent>{change("/elsewhere/b")}));
    EXPECT_EQ(control_->lastScope()->skipped, std::vector<std::string>{"/elsewhere/x"});

    // The stop wakes the thread out of its wait at once: no wait of seconds, no message.
    watcher.stop();
    EXPECT_FALSE(watcher.watching());
    control_->waitUntilDestroyed();
    EXPECT_EQ(batches, 2);
    EXPECT_NE(log.text().find("(watcher) Configured and watching"), std::string::npos);
    EXPECT_NE(log.text().find("(watcher) Exiting"), std::string::npos);
    EXPECT_EQ(log.text().find("Not ending"), std::string::npos);
}

TEST_F(WatcherServiceTest, BatchSizeGathersEventsOfOneRead) {
    WatcherService watcher(fakeOpener());
    watcher.setBatchSize(2);
    watcher.start();
    {
        // Pushed together so that one read sees all three.
        std::lock_guard guard(control_->mutex);
        for (const char* path : {"/a", "/b", "/c"}) control_->records.push_back(fileRecord(path));
    }
    control_->push(fileRecord("/d"));
    EXPECT_EQ(watcher.getChanges(10s), (std::vector<WatcherEvent>{change("/a"), change("/b")}));
    EXPECT_EQ(watcher.getChanges(10s), (std::vector<WatcherEvent>{change("/c"), change("/d")}));
}

// The next backup must then look at everything, so the updater has to hear of it.
TEST_F(WatcherServiceTest, ADeviceThatCannotOpenIsReportedAsLostEvents) {
    WatcherService watcher([](const FileSystemEventDevice::Scope&, int* error) {
        *error = 13;
        return std::unique_ptr<FileSystemEventDevice>();
    });
    StderrCapture log(folder_ / "log");
    watcher.start();
    const auto batch = watcher.getChanges(10s);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ((*batch)[0].type, kFileSystemEventsDropped);
    watcher.stop();
    EXPECT_FALSE(watcher.watching());
    EXPECT_NE(log.text().find("Could not open the file-system event device: inotify cannot "
                              "start: Permission denied (errno 13)"),
              std::string::npos)
        << log.text();
}

// A watch that could not open, or whose reading ended, says why and opens again when asked; a
// watch in place, or one not started or stopped, is not started again.
TEST_F(WatcherServiceTest, AWatchThatEndedByItselfSaysWhyAndOpensAgainWhenAsked) {
    int opens = 0;
    WatcherService watcher([&](const FileSystemEventDevice::Scope& scope, int* error) {
        if (++opens == 1) {
            *error = 13;
            return std::unique_ptr<FileSystemEventDevice>();
        }
        return fakeOpener()(scope, error);
    });
    StderrCapture log(folder_ / "log");
    EXPECT_EQ(watcher.watchProblem(), "the watcher has not started");
    EXPECT_FALSE(watcher.watchAgain());

    watcher.start();
    ASSERT_TRUE(eventually([&] { return !watcher.watching(); }));
    EXPECT_EQ(watcher.watchProblem(),
              "Could not open the file-system event device: inotify cannot start: Permission "
              "denied (errno 13)");
    ASSERT_TRUE(watcher.watchAgain());
    ASSERT_TRUE(watcher.waitUntilSetUp(10s));
    EXPECT_EQ(watcher.watchProblem(), "");
    EXPECT_FALSE(watcher.watchAgain()) << "a watch in place is not opened twice";
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(watcher.getChanges(10s).value().at(0).type, kFileSystemEventsDropped);
    control_->push(fileRecord("/a"));
    EXPECT_EQ(watcher.getChanges(10s), (std::vector<WatcherEvent>{change("/a")}));

    {
        std::lock_guard guard(control_->mutex);
        control_->failure = "std::bad_alloc";
    }
    control_->push(fileRecord("/b"));
    ASSERT_TRUE(eventually([&] { return !watcher.watching(); }));
    EXPECT_EQ(watcher.watchProblem(), "Stopped watching: std::bad_alloc");
    EXPECT_EQ(watcher.getChanges(10s).value().at(0).type, kFileSystemEventsDropped);
    ASSERT_TRUE(watcher.watchAgain());
    ASSERT_TRUE(watcher.waitUntilSetUp(10s));
    EXPECT_EQ(watcher.watchProblem(), "");
    EXPECT_EQ(watcher.getChanges(10s), (std::vector<WatcherEvent>{change("/b")}))
        << "what the failed read left is read by the new one";

    watcher.stop();
    EXPECT_EQ(watcher.watchProblem(), "the watcher was stopped");
    EXPECT_FALSE(watcher.watchAgain());
    EXPECT_EQ(opens, 3);
}

// The thread owns what it uses, so the service can go while it hangs.
TEST_F(WatcherServiceTest, AThreadThatDoesNotEndIsLeftBehindSafely) {
    std::promise<void> release;
    control_->hang = release.get_future().share();
    StderrCapture log(folder_ / "log");
    {
        WatcherService watcher(fakeOpener(), {10ms, 3});
        watcher.start();
        control_->push(fileRecord("/a"));
        control_->hanging.get_future().wait();
        watcher.stop();
        EXPECT_TRUE(watcher.watching());
    }
    EXPECT_NE(log.text().find("Not ending after 0.030000 seconds of waiting, exiting anyway"),
              std::string::npos);
    release.set_value();
    control_->waitUntilDestroyed();
}

TEST_F(WatcherServiceTest, AStoppedWatcherDoesNotStartAgain) {
    WatcherService watcher(fakeOpener());
    watcher.start();
    watcher.stop();
    watcher.start();
    EXPECT_FALSE(watcher.watching());
}

// The query host's scopes are the device's roots only where they cost no watch per folder; the
// records under them go to the feed alone, the selection's to the updater alone, and a loss
// about a followed folder alone leaves the selection's watch as it was.
TEST_F(WatcherServiceTest, FollowedScopesAreTheDevicesRootsOnlyWhereItMarksFileSystems) {
    const std::string selected = folder_ / "selected", followed = folder_ / "followed";
    std::filesystem::create_directories(selected);
    std::filesystem::create_directories(followed);
    struct Case {
        bool marks;
        std::vector<std::string> roots;
    };
    for (const Case& c : {Case{false, {selected}}, Case{true, {selected, followed}}}) {
        SCOPED_TRACE(c.marks ? "marks file systems" : "watches folders");
        auto control = std::make_shared<FakeDeviceControl>();
        control->marks = c.marks;
        control->mounts = {MountTable::mountOfFolder(followed).value_or(-1)};
        // Outlives the watcher, which tells it when it ends.
        RecordingReceiver receiver;
        WatcherService watcher(fakeOpener(control));
        watcher.configureWithInfo({{"Include", List{selected}}});
        const auto feed = watcher.changeFeed();
        feed->setReceiver(&receiver);
        watcher.start();
        ASSERT_TRUE(watcher.waitUntilSetUp(10s));
        EXPECT_EQ(feed->follow({followed}), c.marks);
        EXPECT_EQ(feed->covers(followed), c.marks);
        EXPECT_FALSE(feed->covers(selected));

        FileSystemEventRecord lostAboutFollowed;
        lostAboutFollowed.path = followed;
        control->push(fileRecord(followed + "/fed"));
        control->push(lostAboutFollowed);
        control->push(fileRecord(selected + "/kept"));
        EXPECT_EQ(watcher.getChanges(10s), std::vector<WatcherEvent>{change(selected + "/kept")});
        // The thread takes a new configuration before it reads.
        EXPECT_EQ(control->lastScope()->roots, c.roots);
        watcher.stop();
        EXPECT_EQ(takeAll(watcher), std::vector<WatcherEvent>{});
        EXPECT_EQ(contains(receiver.paths(), followed + "/fed"), c.marks);
        EXPECT_FALSE(contains(receiver.paths(), selected + "/kept"));
        EXPECT_EQ(receiver.lostCount(), c.marks ? 1 : 0);
        EXPECT_EQ(receiver.hasEnded(), c.marks);
        feed->setReceiver(nullptr);
    }
}

// Events lost about a mount that the device could not mark leave the feed's folders as they
// were: none of them is covered there. Lost events about a folder that is gone (moved away
// above a scope) or about nothing in particular are a loss.
TEST_F(WatcherServiceTest, LostEventsAboutAMountNotSeenWholeCostTheFeedNothing) {
    const std::string followed = folder_ / "followed";
    std::filesystem::create_directories(followed);
    auto control = std::make_shared<FakeDeviceControl>();
    control->marks = true;
    RecordingReceiver receiver;
    WatcherService watcher(fakeOpener(control));
    watcher.configureWithInfo({{"Include", List{folder_ / "selected"}}});
    const auto feed = watcher.changeFeed();
    feed->setReceiver(&receiver);
    watcher.start();
    ASSERT_TRUE(watcher.waitUntilSetUp(10s));
    ASSERT_TRUE(feed->follow({followed}));
    struct Case {
        std::optional<std::string> about;
        bool costs;
    };
    const Case cases[] = {{followed, false}, {followed + "/moved away", true}, {std::nullopt, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.about.value_or("nothing in particular"));
        const int before = receiver.lostCount();
        FileSystemEventRecord lost;
        lost.path = c.about;
        control->push(lost);
        // Lost events are told before the changes read with them or after them.
        const std::string marker = followed + "/after " + c.about.value_or("");
        control->push(fileRecord(marker));
        ASSERT_TRUE(eventually([&] { return contains(receiver.paths(), marker); }));
        EXPECT_EQ(receiver.lostCount() - before, c.costs ? 1 : 0);
    }
    watcher.stop();
    feed->setReceiver(nullptr);
}

// As root, with the kernel's own device: changes under a followed scope outside the selection
// reach the feed and not the updater's queue.
TEST_F(WatcherServiceTest, WithFanotifyAFollowedScopesChangesReachTheFeedAndNotTheQueue) {
    if (geteuid() != 0) GTEST_SKIP() << "fanotify needs root";
    const std::string selected = folder_ / "selected", followed = folder_ / "followed";
    std::filesystem::create_directories(selected);
    std::filesystem::create_directories(followed + "/sub");
    int error = 0;
    if (!FileSystemEventDevice::open({{selected}, {}}, &error,
                                     FileSystemEventDevice::Backend::Fanotify)) {
        GTEST_SKIP() << "fanotify cannot mark here (errno " << error << ")";
    }
    RecordingReceiver receiver;
    WatcherService watcher;
    watcher.configureWithInfo({{"Include", List{selected}}});
    const auto feed = watcher.changeFeed();
    feed->setReceiver(&receiver);
    watcher.start();
    ASSERT_TRUE(watcher.waitUntilSetUp(30s));
    ASSERT_TRUE(feed->follow({followed}));
    EXPECT_TRUE(feed->covers(followed + "/sub"));
    EXPECT_FALSE(feed->covers(selected));

    const std::string fed = followed + "/sub/fed.txt", kept = selected + "/kept.txt";
    std::ofstream(fed) << "x";
    std::ofstream(kept) << "x";
    ASSERT_TRUE(eventually([&] { return contains(receiver.paths(), fed); }));
    std::vector<WatcherEvent> queued;
    ASSERT_TRUE(eventually([&] {
        const auto more = takeAll(watcher);
        queued.insert(queued.end(), more.begin(), more.end());
        return std::any_of(queued.begin(), queued.end(),
                           [&](const WatcherEvent& event) { return event.src == kept; });
    }));
    watcher.stop();
    for (const auto& event : queued) EXPECT_FALSE(pathHasPrefix(event.src.value_or(""), followed));
    for (const auto& path : receiver.paths()) EXPECT_FALSE(pathHasPrefix(path, selected));
    EXPECT_TRUE(receiver.hasEnded());
    feed->setReceiver(nullptr);
}

TEST(WatcherServiceDefaultsTest, ExcludesOnlyWhatCannotBeSelected) {
    ScopedTaviRoot root;
    WatcherService watcher;
    EXPECT_EQ(watcher.include(), std::vector<std::string>{"/"});
    const auto exclude = watcher.exclude();
    for (const char* folder : {"/dev", "/proc", "/sys", "/run"}) {
        EXPECT_NE(std::find(exclude.begin(), exclude.end(), folder), exclude.end()) << folder;
    }
    for (const char* selectable : {"/etc", "/var", "/tmp", "/private"}) {
        EXPECT_EQ(std::find(exclude.begin(), exclude.end(), selectable), exclude.end())
            << selectable;
    }
    EXPECT_NE(std::find(exclude.begin(), exclude.end(), root.path() + "/var/lib/tavi"),
              exclude.end());
    EXPECT_NE(std::find(exclude.begin(), exclude.end(), root.path() + "/var/log/tavi"),
              exclude.end());
}

}  // namespace
}  // namespace tavi
