/*
 * Tests of a live metadata query over a temporary folder. Each test builds a query with startQuery
 * and attaches a QueryRecorder before execute. The recorder counts the query's notifications from
 * the default notification center and sums up the paths in its updates. The test then drives the
 * current run loop with runUntil or runFor until the expected notifications have come. Several
 * tests block the crawler inside the path filter on a gate file, using a pair of promises, so the
 * test thread can act while the crawl is held at a known point.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "mdquery/QueryTestSupport.h"
#include "platform/mdquery/MetadataQuery.h"
#include "platform/mdquery/QueryHost.h"
#include "runtime/NotificationCenter.h"
#include "runtime/RunLoop.h"
#include "support/SwitchedOpenFailure.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
using Paths = std::set<std::string>;

// Reads each entry of a list value as a string; a set makes the comparisons ignore order and
// duplicates.
Paths pathsIn(const Value& list) {
    Paths paths;
    for (const auto& result : list.asList()) paths.insert(result.asString());
    return paths;
}

// Records the query's notifications; updates are summed up by path.
class QueryRecorder {
  public:
    // Each observer is registered with this query as the sender, so notifications from other
    // queries are not counted; the tokens are kept for removal.
    explicit QueryRecorder(const MetadataQuery& query) {
        auto& center = NotificationCenter::defaultCenter();
        tokens_.push_back(center.addObserver(MetadataQueryGatheringProgressNotification, &query,
                                             [this](const Notification&) { ++progress; }));
        tokens_.push_back(center.addObserver(MetadataQueryDidFinishGatheringNotification, &query,
                                             [this](const Notification&) { ++finished; }));
        tokens_.push_back(
            center.addObserver(MetadataQueryDidUpdateNotification, &query,
                               [this](const Notification& n) { recordUpdate(n.userInfo); }));
    }
    // The observers capture this, so they are removed here; none of them may fire once the
    // recorder is gone.
    ~QueryRecorder() {
        for (uint64_t token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }

    // Only the update tallies are reset; progress and finished keep counting across the whole
    // test.
    void clearUpdates() {
        updates = 0;
        added.clear();
        changed.clear();
        removed.clear();
    }

    int progress = 0;
    int finished = 0;
    int updates = 0;
    Paths added, changed, removed;

  private:
    // One notification may carry added, changed and removed lists together. Each list is merged
    // into the running sets, so one change reported over several notifications still adds up to a
    // single picture.
    void recordUpdate(const Dict& update) {
        ++updates;
        for (const auto& path : pathsIn(lookup(update, kMetadataQueryUpdateAddedItemsKey))) {
            added.insert(path);
        }
        for (const auto& path : pathsIn(lookup(update, kMetadataQueryUpdateChangedItemsKey))) {
            changed.insert(path);
        }
        for (const auto& path : pathsIn(lookup(update, kMetadataQueryUpdateRemovedItemsKey))) {
            removed.insert(path);
        }
    }

    std::vector<uint64_t> tokens_;
};

// Reads the query's current results by index, as they stand at this moment rather than as the
// notifications reported them.
Paths resultsOf(const MetadataQuery& query) {
    Paths paths;
    for (size_t i = 0; i < query.resultCount(); ++i)
        paths.insert(query.resultAtIndex(i).asString());
    return paths;
}

class MetadataQueryTest : public ::testing::Test {
  protected:
    // The "linked" symlink points into outside_, so z.jpg is reachable only through a link. With
    // "*.jpg"c, three files match: a.jpg, b.JPG and sub/d.jpg. skipped/f.jpg is filtered out, and
    // z.jpg lies behind the link.
    void SetUp() override {
        folder_.write("a.jpg", 10);
        folder_.write("b.JPG", 20);
        folder_.write("c.txt", 30);
        folder_.write("sub/d.jpg", 40);
        folder_.write("sub/e.png", 50);
        folder_.write("skipped/f.jpg", 60);
        outside_.write("z.jpg", 70);
        fs::create_directory_symlink(outside_.root(), folder_.path("linked"));
    }

    std::unique_ptr<MetadataQuery> startQuery(const std::string& text) {
        auto query = MetadataQuery::create(text);
        EXPECT_TRUE(query);
        query->setSearchScopes({folder_.root()});
        const MetadataQuery::Batch quick{1000, 0.05};
        // The first batch holds one item, and the later ones up to 1000. Tests that count progress
        // rely on this first size.
        query->setBatchingParameters({{1, 0.05}, quick, quick});
        const std::string skipped = folder_.path("skipped");
        // Returning true for the "skipped" folder keeps the crawl out of it. Tests that replace
        // the filter must keep this test themselves.
        query->setPathFilter([skipped](const std::string& path) { return path == skipped; });
        return query;
    }

    TempFolder folder_;
    TempFolder outside_;
};

TEST_F(MetadataQueryTest, GathersMatchesOnceThenFollowsChanges) {
    auto query = startQuery(R"(kMDItemFSName == "*.jpg"c)");
    QueryRecorder recorder(*query);
    // The trailing c makes the pattern case-insensitive, which is why b.JPG is one of the three
    // results.
    ASSERT_TRUE(query->execute(true));
    EXPECT_TRUE(query->isGathering());
    ASSERT_TRUE(runUntil([&] { return recorder.finished > 0; }));
    EXPECT_FALSE(query->isGathering());
    // Links are not followed and the filtered folder is not entered.
    EXPECT_EQ(resultsOf(*query),
              (Paths{folder_.path("a.jpg"), folder_.path("b.JPG"), folder_.path("sub/d.jpg")}));
    EXPECT_GE(recorder.progress, 1);

    // The wait compares changed only when the expected set is not empty. An expected empty changed
    // set is then checked after the quiet period. A change that arrives late still fails the test
    // this way.
    auto expectUpdate = [&](const std::function<void()>& change, const Paths& added,
                            const Paths& changed, const Paths& removed) {
        recorder.clearUpdates();
        change();
        const bool arrived = runUntil([&] {
            return recorder.added == added && recorder.removed == removed &&
                   (changed.empty() || recorder.changed == changed);
        });
        EXPECT_TRUE(arrived) << "added " << recorder.added.size() << " changed "
                             << recorder.changed.size() << " removed " << recorder.removed.size();
        RunLoop::current().runFor(0.1);  // nothing more arrives
        EXPECT_EQ(recorder.added, added);
        EXPECT_EQ(recorder.changed, changed);
        EXPECT_EQ(recorder.removed, removed);
    };

    expectUpdate([&] { folder_.write("new.jpg", 5); }, {folder_.path("new.jpg")}, {}, {});
    // c.txt does not match the query, so rewriting it must produce no update.
    expectUpdate([&] { folder_.write("c.txt", 5, true); }, {}, {}, {});
    expectUpdate([&] { folder_.write("a.jpg", 5, true); }, {}, {folder_.path("a.jpg")}, {});
    // A rename within the matching pattern is reported as removing the old path and adding the new
    // one.
    expectUpdate([&] { fs::rename(folder_.path("b.JPG"), folder_.path("renamed.jpg")); },
                 {folder_.path("renamed.jpg")}, {}, {folder_.path("b.JPG")});
    // Renaming to .txt makes the file stop matching, so only a removal comes.
    expectUpdate([&] { fs::rename(folder_.path("renamed.jpg"), folder_.path("renamed.txt")); }, {},
                 {}, {folder_.path("renamed.jpg")});
    expectUpdate([&] { fs::remove(folder_.path("sub/d.jpg")); }, {}, {},
                 {folder_.path("sub/d.jpg")});
    expectUpdate([&] { folder_.write("made/deep/g.jpg", 1); }, {folder_.path("made/deep/g.jpg")},
                 {}, {});
    // Moving a folder reports every match inside it at its new path as added and at its old path
    // as removed.
    expectUpdate([&] { fs::rename(folder_.path("made"), folder_.path("moved")); },
                 {folder_.path("moved/deep/g.jpg")}, {}, {folder_.path("made/deep/g.jpg")});
    expectUpdate([&] { fs::remove_all(folder_.path("moved")); }, {}, {},
                 {folder_.path("moved/deep/g.jpg")});
    // Files written inside the filtered folder never reach the results.
    expectUpdate([&] { folder_.write("skipped/h.jpg", 1); }, {}, {}, {});

    EXPECT_EQ(resultsOf(*query), (Paths{folder_.path("a.jpg"), folder_.path("new.jpg")}));
    // The gathering finishes exactly once; every later change comes only as an update.
    EXPECT_EQ(recorder.finished, 1);
}

TEST_F(MetadataQueryTest, DisabledUpdatesAreHeldBackUntilEnabled) {
    auto query = startQuery(R"(kMDItemFSName == "*.png")");
    QueryRecorder recorder(*query);
    query->execute(true);
    ASSERT_TRUE(runUntil([&] { return recorder.finished > 0; }));

    // While updates are disabled, the results stay as they were: only sub/e.png, so the count is
    // 1.
    query->disableUpdates();
    folder_.write("late.png", 1);
    RunLoop::current().runFor(0.3);
    EXPECT_EQ(recorder.updates, 0);
    EXPECT_EQ(query->resultCount(), 1u);
    // Enabling updates delivers the change that was held back and only then adds late.png to the
    // results.
    query->enableUpdates();
    ASSERT_TRUE(runUntil([&] { return recorder.updates > 0; }));
    EXPECT_EQ(recorder.added, Paths{folder_.path("late.png")});
    EXPECT_EQ(query->resultCount(), 2u);
}

TEST_F(MetadataQueryTest, StoppedQueryKeepsResultsAndDeliversNothing) {
    auto query = startQuery(R"(kMDItemFSName == "*.jpg"c)");
    QueryRecorder recorder(*query);
    query->execute(true);
    ASSERT_TRUE(runUntil([&] { return recorder.finished > 0; }));
    // After stop, the three gathered results remain, but changes are no longer tracked.
    query->stop();
    folder_.write("after.jpg", 1);
    RunLoop::current().runFor(0.2);
    EXPECT_EQ(recorder.updates, 0);
    EXPECT_EQ(query->resultCount(), 3u);
    EXPECT_FALSE(query->isRunning());
}

// The crawler reads no events before its first crawl is done, so holding that crawl up while
// more events arrive than the kernel queues makes it lose them for certain. The second crawl
// hands its matches on in parts (more than a part holds here); only its end tells what went.
TEST_F(MetadataQueryTest, LostEventsAreMadeUpByASecondCrawl) {
    Paths many;
    for (int i = 0; i < 80; ++i) many.insert(folder_.write("many/" + std::to_string(i) + ".jpg", 1));
    auto query = startQuery(R"(kMDItemFSName == "*.jpg"c)");
    std::promise<void> reached, release;
    std::atomic<bool> held{false};
    const std::string gate = folder_.path("sub/e.png"), skipped = folder_.path("skipped");
    // Only the first visit to the gate blocks, thanks to held.exchange; later crawls pass through
    // it freely.
    query->setPathFilter([&, gate, skipped](const std::string& path) {
        if (path == gate && !held.exchange(true)) {
            reached.set_value();
            release.get_future().wait();
        }
        return path == skipped;
    });
    // A short recrawl interval lets the second crawl follow soon after the loss of events is seen.
    query->setRecrawlInterval(0.05);
    QueryRecorder recorder(*query);
    query->execute(true);
    reached.get_future().wait();

    // If the limit cannot be read, the kernel default of 16384 is assumed.
    long queueLength = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLength;
    const std::string x = folder_.write("x.txt", 1), y = folder_.write("y.txt", 1);
    // Each pass flips both files' modes, so every chmod is a real change. For 16384, the loop
    // makes 8193 passes and 16386 events, more than the queue holds.
    for (long i = 0; i <= queueLength / 2; ++i) {
        chmod(x.c_str(), i % 2 ? 0644 : 0600);
        chmod(y.c_str(), i % 2 ? 0644 : 0600);
    }
    // These two changes happen while events are being lost, so only the second crawl can find
    // them.
    folder_.write("new.jpg", 1);
    fs::remove(folder_.path("a.jpg"));
    release.set_value();

    ASSERT_TRUE(runUntil([&] { return recorder.finished > 0; }));
    // The gathering reflects the tree as the first crawl saw it. It still holds a.jpg and does not
    // yet hold new.jpg.
    Paths gathered = many;
    gathered.insert({folder_.path("a.jpg"), folder_.path("b.JPG"), folder_.path("sub/d.jpg")});
    EXPECT_EQ(resultsOf(*query), gathered);
    ASSERT_TRUE(runUntil([&] { return recorder.updates > 0; }));
    RunLoop::current().runFor(0.2);
    EXPECT_EQ(recorder.added, Paths{folder_.path("new.jpg")});
    EXPECT_EQ(recorder.removed, Paths{folder_.path("a.jpg")});
    EXPECT_TRUE(recorder.changed.empty());
}

// A live query whose matching file cannot be read again after a change keeps it through the
// re-crawls that fail as well; an update says when its search became incomplete, and when it is
// complete again.
TEST_F(MetadataQueryTest, AnIncompleteRecrawlTakesNoResultAway) {
    const std::string note = folder_.path("note.txt");
    std::ofstream(note) << "a needle";
    // The opener starts out working (false), so the first crawl reads "needle" and finds note.txt.
    SwitchedOpenFailure failing(note, EIO, SwitchedOpenFailure::kFileFlags, false);
    QueryHost::Options options;
    options.openFile = failing.opener();
    // The shared options take effect only while the process's query host does not exist yet.
    if (!QueryHost::setSharedOptions(std::move(options))) {
        GTEST_SKIP() << "the process's query host was made by an earlier test";
    }
    auto query = startQuery(R"(kMDItemTextContent == "needle")");
    query->setRecrawlInterval(0.05);
    QueryRecorder recorder(*query);
    query->execute(true);
    ASSERT_TRUE(runUntil([&] { return recorder.finished > 0; }));
    ASSERT_EQ(resultsOf(*query), Paths{note});

    // With failing opens switched on, appending to the file makes the query read it again, and
    // that read fails.
    failing.set(true);
    std::ofstream(note, std::ios::app) << ", changed";
    ASSERT_TRUE(runUntil([&] { return !query->failureReason().empty() && recorder.updates > 0; }));
    // Re-crawls that fail too come and go meanwhile.
    RunLoop::current().runFor(0.3);
    EXPECT_EQ(resultsOf(*query), Paths{note});
    EXPECT_TRUE(recorder.removed.empty());

    // Once opens work again, a later recrawl completes; its update clears failureReason and keeps
    // the note.
    failing.set(false);
    recorder.clearUpdates();
    EXPECT_TRUE(runUntil([&] { return query->failureReason().empty() && recorder.updates > 0; }));
    EXPECT_EQ(resultsOf(*query), Paths{note});
}

TEST_F(MetadataQueryTest, ObserverMayStopTheQueryDuringAGathering) {
    auto query = startQuery(R"(kMDItemFSName == "*")");
    QueryRecorder recorder(*query);
    // This observer stops the query inside the first progress notification. Progress is therefore
    // counted exactly once, and the gathering never finishes.
    const uint64_t stopper = NotificationCenter::defaultCenter().addObserver(
        MetadataQueryGatheringProgressNotification, query.get(),
        [&](const Notification&) { query->stop(); });
    query->execute(true);
    ASSERT_TRUE(runUntil([&] { return recorder.progress > 0; }));
    RunLoop::current().runFor(0.2);
    NotificationCenter::defaultCenter().removeObserver(stopper);
    EXPECT_EQ(recorder.progress, 1);
    EXPECT_EQ(recorder.finished, 0);
    EXPECT_EQ(query->resultCount(), 1u);  // the first batch holds one item
}

// The churn engine stops a set's query from another thread while the query's own thread is
// not serving its run loop: the stop must not touch that loop, where a batch timer is armed.
TEST_F(MetadataQueryTest, StopFromAnotherThreadLeavesTheOwnersLoopAlone) {
    // The top folder holds these 40 files and the gate folder. "*" matches the folder too, which
    // gives the 41 matches.
    for (int i = 0; i < 40; ++i) folder_.write("many/" + std::to_string(i) + ".jpg", 1);
    const std::string gate = folder_.write("many/gate/x.jpg", 1);
    auto query = startQuery(R"(kMDItemFSName == "*")");
    query->setSearchScopes({folder_.path("many")});
    // The top folder's 41 matches come in one report: a batch of 40, and one left waiting
    // for a timer.
    query->setBatchingParameters({{40, 60}, {1000, 60}, {1000, 60}});
    std::promise<void> reached, release;
    std::atomic<bool> held{false};
    // The crawler blocks on the gate file inside many/gate, after the top folder has been
    // reported.
    query->setPathFilter([&, gate](const std::string& path) {
        if (path == gate && !held.exchange(true)) {
            reached.set_value();
            release.get_future().wait();
        }
        return false;
    });
    QueryRecorder recorder(*query);
    query->execute(true);
    reached.get_future().wait();
    // Progress for the batch of 40 is served on this thread while the crawler is still held.
    ASSERT_TRUE(runUntil([&] { return recorder.progress > 0; }));
    release.set_value();
    // The stop runs on another thread and is joined at once, so this thread's run loop is not
    // served during the stop.
    std::thread([&] { query->stop(); }).join();

    RunLoop::current().runFor(0.2);
    EXPECT_EQ(recorder.progress, 1);
    EXPECT_EQ(recorder.finished, 0);
    // The 41st match was waiting for a 60-second timer, so it is never delivered once the query
    // has stopped.
    EXPECT_EQ(query->resultCount(), 40u);
    EXPECT_FALSE(query->isRunning());
}

TEST_F(MetadataQueryTest, WithoutLiveUpdatesOnlyTheGatheringIsDelivered) {
    auto query = startQuery(R"(kMDItemContentTypeTree == "public.image")");
    QueryRecorder recorder(*query);
    query->execute(false);
    ASSERT_TRUE(runUntil([&] { return recorder.finished > 0; }));
    // In the type tree, the image files are a.jpg, b.JPG, sub/d.jpg and sub/e.png, which makes
    // four.
    EXPECT_EQ(query->resultCount(), 4u);
    folder_.write("after.jpg", 1);
    RunLoop::current().runFor(0.2);
    EXPECT_EQ(recorder.updates, 0);
}

TEST_F(MetadataQueryTest, UnparsableTextIsRejected) {
    std::string error;
    // A bare word is not a query that can be parsed, so create returns nothing and fills in the
    // error text.
    EXPECT_FALSE(MetadataQuery::create("holiday", &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tavi
