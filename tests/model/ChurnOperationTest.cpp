/*
 * Tests for the churn walkers (ChurnOperation, ChurnFile, ChurnSet, ChurnSetCached): each test
 * builds a temporary tree, steps an operation with a per-step budget, and checks totals in a
 * ChurnStats or rows in a ScanCache. Most tests call runToDone, which repeats
 * processWithChurnStats or processWithScanCache until kStepDone. A few step by hand to pin what
 * each single step returns. The cases cover exclusions, cancellation, unreadable or looping paths,
 * trees deeper than PATH_MAX, node relations, rollback when a step throws, and replay of backup
 * sets.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/ChurnFile.h"
#include "model/ChurnOperation.h"
#include "model/ChurnSet.h"
#include "model/ChurnSetCached.h"
#include "model/ChurnStats.h"
#include "model/ChurnTestSupport.h"
#include "model/FilesystemBackupSet.h"
#include "model/PathNode.h"
#include "model/ScanCache.h"
#include "support/DeepTree.h"
#include "support/FolderOpenFailures.h"

namespace tavi {
namespace {

using Op = ChurnOperation;

// Source 0 selects the union of all sources (see ChurnStatsTest), so by default this counts a file
// once even if several sources hold it; the size output is dropped.
int64_t unionCount(const ChurnStats& stats, int source = 0) {
    int64_t count = 0, size = 0;
    stats.copyCount(count, size, source);
    return count;
}

// Steps the operation until it answers done (bounded), returning the number of steps.
int runToDone(ChurnOperation& op, ChurnStats& stats, int budget = 1000) {
    // The cap of 100000 calls keeps an operation that never finishes from hanging the test. The
    // returned count includes the call that answered done, so a result of 1 means the first call
    // finished.
    for (int steps = 1; steps < 100000; ++steps) {
        if (op.processWithChurnStats(stats, budget) == Op::kStepDone) return steps;
    }
    // ADD_FAILURE marks the test failed but lets it run on; -1 tells the caller that no step
    // answered done.
    ADD_FAILURE() << "operation never finished";
    return -1;
}

// Same loop as above, but each step writes into the ScanCache instead of a ChurnStats.
int runToDone(ChurnOperation& op, ScanCache& cache, int budget = 1000) {
    for (int steps = 1; steps < 100000; ++steps) {
        if (op.processWithScanCache(cache, budget) == Op::kStepDone) return steps;
    }
    ADD_FAILURE() << "operation never finished";
    return -1;
}

class ChurnOperationTest : public ::testing::Test {
  protected:
    // EXPECT_NE rather than ASSERT_NE because gtest's fatal assertions only work in functions
    // returning void; a null result is still reported and the caller then fails.
    std::unique_ptr<ScanCache> openCache() {
        auto cache = ScanCache::openAtPath(tree.path("cache.db"));
        EXPECT_NE(cache, nullptr);
        return cache;
    }

    // Each test gets a fresh temporary tree and empty stats; the cache database file is also
    // created inside the tree.
    TempTree tree;
    ChurnStats stats;
};

TEST_F(ChurnOperationTest, TwoHundredFilesWithBudget65TakeSevenSteps) {
    // 200 files of 3 bytes each, so the final size is 200 × 3 = 600.
    for (int i = 0; i < 200; ++i) tree.file("flat/f" + std::to_string(i), 3);
    Op op(tree.path("flat"), Op::kTypeAdd);
    // Open the folder; record 65, 65, 65 and 5; read nothing and close it; done.
    const std::vector<int> expectedResults = {0, 0, 0, 0, 0, 0, 1};
    // Running counts after each call: 65 per step until the last 5 (195 + 5 = 200), then two calls
    // that add nothing before done.
    const std::vector<int64_t> expectedCounts = {0, 65, 130, 195, 200, 200, 200};
    for (size_t step = 0; step < expectedResults.size(); ++step) {
        EXPECT_EQ(op.processWithChurnStats(stats, 65), expectedResults[step]) << "step " << step;
        EXPECT_EQ(op.count(), expectedCounts[step]) << "step " << step;
    }
    EXPECT_EQ(op.size(), 600);
    EXPECT_EQ(unionCount(stats), 200);
}

TEST_F(ChurnOperationTest, BaseThatIsAFileIsRecordedWithItsResourceFork) {
    tree.file("doc.txt", 10);
    // Not every filesystem accepts extended attributes; without one there is no fork to record, so
    // the test is skipped.
    if (!tree.setResourceFork("doc.txt", 1000)) GTEST_SKIP() << "no user attributes here";
    Op op(tree.path("doc.txt"), Op::kTypeAdd);
    EXPECT_EQ(op.processWithChurnStats(stats, 65), Op::kStepMoreWork);
    EXPECT_EQ(op.processWithChurnStats(stats, 65), Op::kStepDone);
    // Two entries, the 10-byte data file and its 1000-byte fork: 10 + 1000 = 1010.
    EXPECT_EQ(op.count(), 2);
    EXPECT_EQ(op.size(), 1010);
    EXPECT_EQ(stats.recordedSize(tree.path("doc.txt/..namedfork/rsrc")), 1000);

    // Taking the file out takes its fork entry with it, by what was recorded.
    Op remove(tree.path("doc.txt"), Op::kTypeRemove);
    // The file is deleted first, so the removal cannot find either entry by reading the disk.
    unlink(tree.path("doc.txt").c_str());
    runToDone(remove, stats);
    EXPECT_EQ(unionCount(stats), 0);
}

TEST_F(ChurnOperationTest, ExclusionOnComponentBoundaryRemovesWhatWasRecorded) {
    tree.file("T/Pictures/a");
    tree.file("T/Pictures/b");
    // "Pictures Old" starts with the same characters as "Pictures" but is a different component,
    // so the exclusion must leave it alone.
    tree.file("T/Pictures Old/c");
    tree.file("T/d");
    Op walk(tree.path("T"), Op::kTypeAdd);
    runToDone(walk, stats);
    EXPECT_EQ(unionCount(stats), 4);

    // The exclusion is added after the walk is done, and the next run removes a and b: 4 − 2 = 2
    // files remain.
    walk.addExclusion(Op(tree.path("T/Pictures"), Op::kTypeRemove));
    EXPECT_FALSE(walk.included(tree.path("T/Pictures/a")));
    EXPECT_TRUE(walk.included(tree.path("T/Pictures Old/c")));
    runToDone(walk, stats);
    EXPECT_EQ(unionCount(stats), 2);
    EXPECT_EQ(walk.count(), 2);
    EXPECT_TRUE(stats.recordedSize(tree.path("T/Pictures Old/c")));

    // A restarted walk leaves the excluded folder alone and holds each file once.
    walk.reset();
    runToDone(walk, stats);
    EXPECT_EQ(unionCount(stats), 2);
    // The reset also restarted the operation's own count, which again reaches 2 and not 4.
    EXPECT_EQ(walk.count(), 2);
}

TEST_F(ChurnOperationTest, RemoveAnswersMoreWorkUntilItFindsNothing) {
    // Five files under R/sub, and a sibling "Rother" that shares the prefix "R" but must survive
    // the removal.
    for (int i = 0; i < 5; ++i) tree.file("R/sub/f" + std::to_string(i));
    tree.file("Rother/keep");
    Op add(tree.path("R"), Op::kTypeAdd);
    Op addOther(tree.path("Rother"), Op::kTypeAdd);
    runToDone(add, stats);
    runToDone(addOther, stats);

    Op remove(tree.path("R"), Op::kTypeRemove);
    // With budget 3 the first step takes 3 files and the second takes the other 2. Only the third
    // step finds nothing and answers done, leaving Rother/keep.
    EXPECT_EQ(remove.processWithChurnStats(stats, 3), Op::kStepMoreWork);
    EXPECT_EQ(remove.processWithChurnStats(stats, 3), Op::kStepMoreWork);
    EXPECT_EQ(remove.processWithChurnStats(stats, 3), Op::kStepDone);
    EXPECT_EQ(unionCount(stats), 1);
}

TEST_F(ChurnOperationTest, CancelledAddTakesOutWhatItRecorded) {
    for (int i = 0; i < 10; ++i) tree.file("C/f" + std::to_string(i), 2);
    Op add(tree.path("C"), Op::kTypeAdd);
    // Going by the first test's pattern, the first step only opens the folder and the second
    // records 4 files.
    add.processWithChurnStats(stats, 4);
    add.processWithChurnStats(stats, 4);
    EXPECT_EQ(unionCount(stats), 4);
    add.cancel();
    // After cancel, stepping goes on (here with budget 3) until it has removed every file it
    // recorded, and the operation's count and size return to zero.
    runToDone(add, stats, 3);
    EXPECT_EQ(unionCount(stats), 0);
    EXPECT_EQ(add.count(), 0);
    EXPECT_EQ(add.size(), 0);
}

TEST_F(ChurnOperationTest, SymbolicLinkToFolderIsRecordedNotWalked) {
    tree.file("L/real/x");
    tree.file("L/real/y");
    ASSERT_EQ(symlink(tree.path("L/real").c_str(), tree.path("L/link").c_str()), 0);
    Op walk(tree.path("L"), Op::kTypeAdd);
    runToDone(walk, stats);
    // x, y and the link itself make 3; following the link would have counted x and y a second
    // time.
    EXPECT_EQ(unionCount(stats), 3);
    EXPECT_TRUE(stats.recordedSize(tree.path("L/link")));
}

TEST_F(ChurnOperationTest, SingleFileThatCannotBeExaminedIsNotRecorded) {
    ChurnFile missing(tree.path("gone.txt"), Op::kTypeAdd);
    EXPECT_EQ(missing.processWithChurnStats(stats, 65), Op::kStepDone);
    EXPECT_EQ(unionCount(stats), 0);
    // A path that is simply missing is neither recorded nor reported as unreadable.
    EXPECT_TRUE(missing.takeUnreadable().empty()) << "gone";
    // A link that loops where its folder was: the file is not gone, only out of reach.
    ASSERT_EQ(symlink("loop", tree.path("loop").c_str()), 0);
    ChurnFile unreachable(tree.path("loop/file.txt"), Op::kTypeAdd);
    EXPECT_EQ(unreachable.processWithChurnStats(stats, 65), Op::kStepDone);
    EXPECT_EQ(unionCount(stats), 0);
    EXPECT_EQ(
        unreachable.takeUnreadable().message(),
        "Could not read " + tree.path("loop/file.txt") + ": Too many levels of symbolic links");

    // A plain 4-byte file is recorded by an add and taken out again by a remove of the same path.
    tree.file("here.txt", 4);
    ChurnFile add(tree.path("here.txt"), Op::kTypeAdd);
    EXPECT_EQ(add.processWithChurnStats(stats, 65), Op::kStepDone);
    EXPECT_EQ(unionCount(stats), 1);
    ChurnFile remove(tree.path("here.txt"), Op::kTypeRemove);
    EXPECT_EQ(remove.processWithChurnStats(stats, 65), Op::kStepDone);
    EXPECT_EQ(unionCount(stats), 0);
}

// Whatever keeps a folder from being listed, its files are not taken for gone: the folder is
// among the walk's unreadable paths with its reason. Only a folder that is gone is passed over.
TEST_F(ChurnOperationTest, AFolderThatCannotBeOpenedIsUnreadableUnlessItIsGone) {
    tree.file("top/a");
    tree.file("top/broken/b");
    tree.file("top/broken/deeper/c");
    const std::string broken = tree.path("top/broken");
    struct Case {
        int error;
        const char* reason;
    };
    const Case cases[] = {{EIO, "Input/output error"},
                          {EMFILE, "Too many open files"},
                          {EACCES, "Permission denied"},
                          {ENOENT, nullptr},
                          {ENOTDIR, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // A new failure injector, stats and walk for each case, so no result carries over from an
        // earlier error code.
        FolderOpenFailures failures;
        failures.fail(broken, c.error);
        ChurnStats walked;
        Op walk(tree.path("top"), Op::kTypeAdd);
        runToDone(walk, walked);
        // Only top/a is recorded; nothing under the broken folder is walked, whatever the error.
        EXPECT_EQ(unionCount(walked), 1);
        const UnreadablePaths unreadable = walk.takeUnreadable();
        if (c.reason) {
            EXPECT_EQ(unreadable.message(), "Could not read " + broken + ": " + c.reason);
        } else {
            EXPECT_TRUE(unreadable.empty()) << unreadable.message();
        }
        // takeUnreadable hands the list over and empties it, so a second call returns nothing.
        EXPECT_TRUE(walk.takeUnreadable().empty()) << "taken once";
    }
}

// Past PATH_MAX the kernel takes no path whole: the walk looks at each folder relative to its
// parent and finds every file, the deepest too.
TEST_F(ChurnOperationTest, ATreeDeeperThanPathMaxIsWalkedWhole) {
    const std::string top = tree.folder("deep");
    // Each level adds a 199-character name plus a slash, 200 characters in all. With a PATH_MAX of
    // 4096 that gives 12288 / 200 = 61 levels and a path of about 12200 characters.
    const int levels = 3 * PATH_MAX / 200;
    const std::string deepest = makeDeepTree(top, levels, std::string(199, 'd'));
    ASSERT_GT(deepest.size(), 2u * PATH_MAX);
    Op walk(top, Op::kTypeAdd);
    runToDone(walk, stats);
    // makeDeepTree leaves one file per level, so every level must be reached.
    EXPECT_EQ(unionCount(stats), levels);
    // The 3-byte file "f" beside the deepest folder proves the walk got to the bottom.
    EXPECT_EQ(stats.recordedSize(deepest.substr(0, deepest.rfind('/')) + "/f"), 3);
    EXPECT_TRUE(walk.takeUnreadable().empty()) << walk.takeUnreadable().message();
    // The test removes the deep tree itself and checks that the shell command succeeded.
    EXPECT_EQ(std::system(("rm -rf '" + top + "'").c_str()), 0);
}

TEST_F(ChurnOperationTest, RelationsUseWholeComponentsAndExactKinds) {
    Op a("/a", Op::kTypeAdd), ab("/a/b", Op::kTypeAdd), abc("/abc", Op::kTypeAdd);
    ChurnFile fileA("/a", Op::kTypeAdd), fileA2("/a", Op::kTypeRemove);
    // A node counts as its own parent, and parenthood follows whole components, so /a is not a
    // parent of /abc.
    EXPECT_TRUE(a.isParentNode(ab));
    EXPECT_TRUE(a.isParentNode(a));
    EXPECT_FALSE(a.isParentNode(abc));
    EXPECT_FALSE(ab.isParentNode(a));
    // An operation is never the parent of a file node, but it is the same node as a file at its
    // path.
    EXPECT_FALSE(a.isParentNode(fileA));
    EXPECT_TRUE(a.isSameNode(fileA));
    // The relation is one-sided: the file does not match the operation.
    EXPECT_FALSE(fileA.isSameNode(a));
    // Two file nodes with the same path match whatever their types, yet neither is the other's
    // parent.
    EXPECT_TRUE(fileA.isSameNode(fileA2));
    EXPECT_FALSE(fileA.isParentNode(fileA2));
}

TEST_F(ChurnOperationTest, ScanCacheModeRecordsForksAndExclusionsRemoveRows) {
    auto cache = openCache();
    tree.file("S/keep/a", 5);
    tree.file("S/drop/b", 6);
    tree.file("S/drop/c", 7);
    // Whether a fork can be set decides whether a's fork row exists, so every later count has two
    // forms.
    const bool forks = tree.setResourceFork("S/keep/a", 100);
    Op walk(tree.path("S"), Op::kTypeAdd);
    runToDone(walk, *cache);
    // Three data files, plus one fork row when forks are supported.
    EXPECT_EQ(cache->countFiles(), forks ? 4 : 3);

    walk.addExclusion(Op(tree.path("S/drop"), Op::kTypeRemove));
    // Rerunning with the exclusion deletes both rows under S/drop, leaving a and possibly its
    // fork.
    runToDone(walk, *cache);
    EXPECT_EQ(cache->enumeratorForFilesUnderPath(tree.path("S/drop")).size(), 0u);
    EXPECT_EQ(cache->countFiles(), forks ? 2 : 1);

    Op remove(tree.path("S"), Op::kTypeRemove);
    runToDone(remove, *cache);
    EXPECT_EQ(cache->countFiles(), 0);  // the fork row went with its file
    EXPECT_EQ(walk.takeFailures(), 0);

    // A walk whose base is a file, called off, takes that file's row out again.
    Op single(tree.path("S/keep/a"), Op::kTypeAdd);
    runToDone(single, *cache);
    // A walk based on a single file still writes that file's fork row when one exists.
    EXPECT_EQ(cache->countFiles(), forks ? 2 : 1);
    single.cancel();
    runToDone(single, *cache);
    EXPECT_EQ(cache->countFiles(), 0);
}

// Raises in the middle of a step, after some files of the step were written.
class FailingOperation : public ChurnOperation {
  public:
    FailingOperation(std::string base, std::string failAt)
        : ChurnOperation(std::move(base), kTypeAdd), failAt_(std::move(failAt)) {}
    // Throws just before the chosen path would be written, after earlier files in the same step
    // were handled.
    bool addPath(const std::string& path, int64_t size) override {
        if (path == failAt_) throw std::runtime_error("disk gone");
        return ChurnOperation::addPath(path, size);
    }

  private:
    std::string failAt_;
};

TEST_F(ChurnOperationTest, StepThatRaisesIsRolledBack) {
    auto cache = openCache();
    tree.file("E/a");
    tree.file("E/b");
    tree.file("E/c");
    Op first(tree.path("E/a"), Op::kTypeAdd);
    runToDone(first, *cache);
    ASSERT_EQ(cache->countFiles(), 1);

    // E/a already has a row from the first operation, and the failure is set to happen at E/b.
    FailingOperation failing(tree.path("E"), tree.path("E/b"));
    EXPECT_EQ(failing.processWithScanCache(*cache, 65), Op::kStepMoreWork);  // opens E
    EXPECT_THROW(failing.processWithScanCache(*cache, 65), std::runtime_error);
    // The row count is unchanged after the throw, so whatever the failed step wrote was undone.
    EXPECT_EQ(cache->countFiles(), 1);
    // The connection is usable again: the next step is a transaction of its own.
    Op after(tree.path("E/c"), Op::kTypeAdd);
    // The next write succeeds in the same cache, adding c for a total of 2 rows.
    runToDone(after, *cache);
    EXPECT_EQ(cache->countFiles(), 2);
}

TEST_F(ChurnOperationTest, FolderSetWalksItsFirstScopeOnceThenReplays) {
    for (int i = 0; i < 7; ++i) tree.file("s1/f" + std::to_string(i), 10);
    tree.file("s2/other");
    auto set = std::make_shared<FilesystemBackupSet>(
        4, "Docs", std::vector<std::string>{tree.path("s1"), tree.path("s2")}, true);
    // The set is marked churning beforehand; a finished walk clears the flag.
    set->setChurning(true);
    ChurnSet walk(Op::kTypeAdd, set);
    // The walk's base is the set's first scope, and only that scope is walked: s2/other never
    // shows up in the counts.
    EXPECT_EQ(walk.base(), tree.path("s1"));
    runToDone(walk, stats, 3);
    EXPECT_FALSE(set->churning());
    EXPECT_EQ(set->count(), 7);
    // 7 files × 10 bytes = 70.
    EXPECT_EQ(set->size(), 70);
    EXPECT_EQ(set->allFound().size(), 7u);
    // Files found for a set are held under kSourceSets, none under kSourceTree.
    EXPECT_EQ(unionCount(stats, ChurnStats::kSourceSets), 7);
    EXPECT_EQ(unionCount(stats, ChurnStats::kSourceTree), 0);

    // Known files are replayed, one more than the budget per step.
    ChurnStats replayed;
    ChurnSet replay(Op::kTypeAdd, set);
    // Replay records one more file than the budget: 3 + 1 = 4 in the first step.
    EXPECT_EQ(replay.processWithChurnStats(replayed, 3), Op::kStepMoreWork);
    EXPECT_EQ(unionCount(replayed), 4);
    // The second call records the remaining 3 and answers done straight away, which is why
    // runToDone reports 1.
    EXPECT_EQ(runToDone(replay, replayed, 3), 1);
    EXPECT_EQ(unionCount(replayed), 7);

    ChurnSet removal(Op::kTypeRemove, set);
    // A remove built from the same set takes its replayed files back out of the stats.
    runToDone(removal, replayed);
    EXPECT_EQ(unionCount(replayed), 0);
}

TEST_F(ChurnOperationTest, FolderSetWithoutFoldersFindsNothing) {
    auto cache = openCache();
    auto set = std::make_shared<FilesystemBackupSet>(6, "Empty", std::vector<std::string>{}, true);
    set->setChurning(true);
    ChurnSet walk(Op::kTypeAdd, set);
    // A set with no scopes finishes on its first step without writing any rows.
    EXPECT_EQ(walk.processWithScanCache(*cache, 65), Op::kStepDone);
    EXPECT_FALSE(set->churning());
    EXPECT_EQ(set->count(), 0);
    EXPECT_EQ(cache->countFiles(), 0);
}

TEST_F(ChurnOperationTest, CachedSetReplaysTheCatalogueRows) {
    auto cache = openCache();
    auto set = std::make_shared<FilesystemBackupSet>(
        9, "Cached", std::vector<std::string>{tree.path("c")}, true);
    for (int i = 0; i < 5; ++i) {
        // Catalogue rows for the set are written straight into the cache; the replay reads these
        // rows, not the disk.
        ASSERT_TRUE(
            cache->addFoundFileFromChurn(tree.path("c/f" + std::to_string(i)), 20, set.get()));
    }
    ChurnSetCached replay(Op::kTypeAdd, set, *cache);
    EXPECT_EQ(replay.processWithChurnStats(stats, 2), Op::kStepMoreWork);
    // The set stays churning while rows remain and is cleared when the replay is done.
    EXPECT_TRUE(set->churning());
    runToDone(replay, stats, 2);
    EXPECT_FALSE(set->churning());
    EXPECT_EQ(set->count(), 5);
    // 5 rows × 20 bytes = 100.
    EXPECT_EQ(set->size(), 100);
    EXPECT_EQ(unionCount(stats, ChurnStats::kSourceSets), 5);
}

class GatheringSet : public BackupSet {
  public:
    GatheringSet() : BackupSet(1, "Query", {}, true) {}
    // The set reports that it is still gathering for as long as the public flag is true.
    bool isGathering() const override { return gathering; }
    bool gathering = true;
};

TEST_F(ChurnOperationTest, SetStillGatheringWaitsItsTurn) {
    auto set = std::make_shared<GatheringSet>();
    set->setAllFound({SetFoundFile(tree.file("q/hit"), 1, std::nullopt)});
    ChurnSet op(Op::kTypeAdd, set);
    // A set with no scopes gives the operation a base of "/".
    EXPECT_EQ(op.base(), "/");
    // While the set is gathering, the operation answers kStepWaiting and records nothing.
    EXPECT_EQ(op.processWithChurnStats(stats, 65), Op::kStepWaiting);
    set->gathering = false;
    // Once gathering stops, one step replays the single found file and answers done.
    EXPECT_EQ(runToDone(op, stats), 1);
    EXPECT_EQ(unionCount(stats), 1);
}

}  // namespace
}  // namespace tavi
