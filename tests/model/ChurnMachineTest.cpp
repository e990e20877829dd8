/*
 * Drives ChurnMachine, which takes churn operations (folder walks, single files, backup sets),
 * merges each one with its queue and records the files found into its statistics, into backup sets
 * and, once addInclusionsToScanCache is called, into a ScanCache. Most tests use Threading::Manual
 * and call runPass themselves, so the point where a new operation meets the queue is chosen
 * exactly, and setOpsPerIteration bounds how far a pass walks. Threaded tests let the machine's
 * own thread work while they poll with waitUntilFinished, eventually or snapshots, and then call
 * stop. Recorder collects the notifications the machine posts. AlwaysFailing, HeldWalk and
 * HeldSetWalk override process to fail a step or to block one at a known moment.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SQLiteDatabase.h"
#include "model/ChurnFile.h"
#include "model/ChurnMachine.h"
#include "model/ChurnOperation.h"
#include "model/ChurnSet.h"
#include "model/ChurnTestSupport.h"
#include "model/FilesystemBackupSet.h"
#include "model/PathNode.h"
#include "model/ScanCache.h"
#include "model/ScanCacheBatch.h"
#include "runtime/NotificationCenter.h"
#include "runtime/RunLoop.h"
#include "support/Eventually.h"

namespace tavi {
namespace {

using Op = ChurnOperation;

// Source 0 is the union of all sources. In StatisticsCountTreeSetsAndUnion, 31 tree files and 50
// set files give 51, because the 30 files of a/b are in both. The size is discarded.
int64_t countFor(ChurnMachine& machine, int source) {
    int64_t count = 0, size = 0;
    machine.stats().copyCount(count, size, source);
    return count;
}

std::shared_ptr<Op> folderOp(const std::string& base, unsigned type) {
    return std::make_shared<Op>(base, type);
}

// Runs passes until the machine is idle again (bounded).
void runUntilIdle(ChurnMachine& machine) {
    // The bound turns a machine that never settles into a test failure instead of a hang.
    for (int pass = 0; pass < 100000; ++pass) {
        if (machine.runPass() && machine.isChurnFinished()) return;
    }
    ADD_FAILURE() << "machine never became idle";
}

// Waits for a threaded machine, serving this thread's run loop meanwhile (bounded).
bool waitUntilFinished(ChurnMachine& machine) {
    // 3000 rounds of 0.01 s, about 30 s, while serving this thread's run loop so that work posted
    // to it still runs.
    for (int i = 0; i < 3000; ++i) {
        if (machine.isChurnFinished()) return true;
        RunLoop::current().runFor(0.01);
    }
    return false;
}

class Recorder {
  public:
    // Only notifications whose sender is this machine are recorded, in the order they arrive. The
    // lambda captures this, so a Recorder must stay where it was made, and the destructor must
    // remove the observers before names is destroyed.
    explicit Recorder(const ChurnMachine& machine) {
        for (const char* name : {ChurnStartedNotification, ChurnUpdatedNotification,
                                 ChurnFinishedNotification, ChurnSetHasLotsOfFilesNotification}) {
            tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
                name, &machine, [this](const Notification& n) { names.push_back(n.name); }));
        }
    }
    ~Recorder() {
        for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& seen : names) n += seen == name;
        return n;
    }
    std::vector<std::string> names;

  private:
    std::vector<uint64_t> tokens_;
};

class ChurnMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // 20 files directly in a and 30 in a/b, 50 in all, each one byte.
        for (int i = 0; i < 20; ++i) tree.file("a/f" + std::to_string(i), 1);
        for (int i = 0; i < 30; ++i) tree.file("a/b/g" + std::to_string(i), 1);
    }

    TempTree tree;
    // Manual threading: nothing is admitted or walked until the test calls runPass.
    ChurnMachine machine{ChurnMachine::Threading::Manual};
};

TEST_F(ChurnMachineTest, UntickingASubfolderBecomesAnExclusion) {
    // With five operations per iteration, two passes leave the walk of a unfinished. The removal
    // of a/b handed in then becomes an exclusion inside that walk, not a second queued operation,
    // so only the 20 files directly in a are recorded.
    machine.setOpsPerIteration(5);
    machine.addProcessOperation(folderOp(tree.path("a"), Op::kTypeAdd));
    machine.runPass();
    machine.runPass();
    machine.addProcessOperation(folderOp(tree.path("a/b"), Op::kTypeRemove));
    machine.runPass();
    ASSERT_EQ(machine.operations().size(), 1u);
    EXPECT_EQ(machine.operations().front()->base(), tree.path("a"));
    runUntilIdle(machine);
    EXPECT_EQ(countFor(machine, 0), 20);
}

TEST_F(ChurnMachineTest, TickingTheParentRebasesTheRunningWalk) {
    machine.setOpsPerIteration(5);
    // The running walk of a/b is rebased onto a when a is ticked, so one operation records 20 + 30
    // = 50.
    machine.addProcessOperation(folderOp(tree.path("a/b"), Op::kTypeAdd));
    machine.runPass();
    machine.addProcessOperation(folderOp(tree.path("a"), Op::kTypeAdd));
    machine.runPass();
    ASSERT_EQ(machine.operations().size(), 1u);
    EXPECT_EQ(machine.operations().front()->base(), tree.path("a"));
    runUntilIdle(machine);
    EXPECT_EQ(countFor(machine, 0), 50);
}

TEST_F(ChurnMachineTest, SiblingWithALongerNameIsNotCovered) {
    tree.file("P/Pictures/x");
    tree.file("P/Pictures Old/y");
    tree.file("P/Pictures Old/z");
    // Excluding P/Pictures leaves "Pictures Old" walked, so y and z give the count of 2, while x
    // is left out.
    machine.setOpsPerIteration(1);
    machine.addProcessOperation(folderOp(tree.path("P"), Op::kTypeAdd));
    machine.addProcessOperation(folderOp(tree.path("P/Pictures"), Op::kTypeRemove));
    runUntilIdle(machine);
    EXPECT_EQ(countFor(machine, 0), 2);
}

TEST_F(ChurnMachineTest, MergeTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, unsigned>> queued;  // admitted in order
        std::shared_ptr<Op> added;
        std::vector<std::string> expectedBases;
        std::vector<unsigned> expectedTypes;
    };
    const std::string a = tree.path("a"), ab = tree.path("a/b"), other = tree.path("other");
    const std::vector<Case> cases = {
        {"same add restarts, no second", {{a, 0}}, folderOp(a, 0), {a}, {0}},
        // The cancelled head has recorded nothing, so it is done at its next step.
        {"remove of the head cancels it, queues nothing", {{a, 0}}, folderOp(a, 1), {}, {}},
        {"remove of a waiting add replaces it",
         {{other, 0}, {a, 0}},
         folderOp(a, 1),
         {other, a},
         {0, 1}},
        {"single-file remove under a walk is its own",
         {{a, 0}},
         std::make_shared<ChurnFile>(tree.path("a/f1"), 1),
         {a, tree.path("a/f1")},
         {0, 1}},
        {"parent add swallows a queued child",
         {{other, 0}, {ab, 0}},
         folderOp(a, 0),
         {other, a},
         {0, 0}},
    };
    for (const auto& c : cases) {
        ChurnMachine m(ChurnMachine::Threading::Manual);
        // Passes then only admit and merge, so the queue read afterwards is exactly what the merge
        // left.
        m.setOpsPerIteration(0);  // admit without walking
        for (const auto& [base, type] : c.queued) {
            m.addProcessOperation(folderOp(base, type));
            m.runPass();
        }
        m.addProcessOperation(c.added);
        m.runPass();
        const auto ops = m.operations();
        ASSERT_EQ(ops.size(), c.expectedBases.size()) << c.name;
        for (size_t i = 0; i < ops.size(); ++i) {
            EXPECT_EQ(ops[i]->base(), c.expectedBases[i]) << c.name;
            EXPECT_EQ(ops[i]->type(), c.expectedTypes[i]) << c.name;
        }
    }
}

// What a merge leaves to be walked shows in what is recorded once the machine is idle: each row
// hands operations in between passes on a fresh tree and counts the recorded files by folder.
TEST(ChurnMergeOutcomeTest, WhatIsRecordedOnceIdle) {
    enum Action { Add, Remove, CreateFile };
    struct Step {
        Action action;
        std::string path;  // relative to the tree
        // After handing it in: passes until this many files are recorded; 0, one pass.
        int64_t runUntilRecorded = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::map<std::string, int> recorded;  // folder -> files recorded directly in it
    };
    // Case one: the exclusion of a/b/c belonged to the a/b walk and is lost when that walk is
    // rebased onto a, so the 5 files of a/b/c are recorded. In case two, the exclusion arrives
    // after the rebase and keeps them out.
    const Case cases[] = {
        {"an exclusion of a walk rebased onto its ticked parent is dropped",
         {{Add, "a/b", 1}, {Remove, "a/b/c"}, {Add, "a"}},
         {{"a", 20}, {"a/b", 30}, {"a/b/c", 5}}},
        {"an exclusion handed in after the rebase holds",
         {{Add, "a/b", 1}, {Add, "a"}, {Remove, "a/b/c"}},
         {{"a", 20}, {"a/b", 30}}},
        {"the same folder added again restarts its walk",
         {{Add, "a", 20}, {CreateFile, "a/late"}, {Add, "a"}},
         {{"a", 21}, {"a/b", 30}, {"a/b/c", 5}}},
        {"the same folder added again drops its exclusions",
         {{Add, "a", 20}, {Remove, "a/b"}, {Add, "a"}},
         {{"a", 20}, {"a/b", 30}, {"a/b/c", 5}}},
        {"removing the walked folder takes out what it recorded",
         {{Add, "a", 20}, {Remove, "a"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        for (int i = 0; i < 20; ++i) tree.file("a/f" + std::to_string(i));
        for (int i = 0; i < 30; ++i) tree.file("a/b/g" + std::to_string(i));
        for (int i = 0; i < 5; ++i) tree.file("a/b/c/h" + std::to_string(i));
        ChurnMachine machine{ChurnMachine::Threading::Manual};
        machine.setOpsPerIteration(5);  // a pass reads at most 20 entries
        for (const Step& step : c.steps) {
            if (step.action == CreateFile) {
                tree.file(step.path);
                continue;
            }
            machine.addProcessOperation(folderOp(
                tree.path(step.path), step.action == Add ? Op::kTypeAdd : Op::kTypeRemove));
            machine.runPass();
            // At most 1000 passes for the count to reach runUntilRecorded, so that the next step
            // meets a walk that is partly done.
            for (int pass = 0; pass < 1000 && countFor(machine, 0) < step.runUntilRecorded;
                 ++pass) {
                machine.runPass();
            }
            // A walk that already ended would meet the next step as a fresh operation and would
            // not test a merge.
            ASSERT_FALSE(machine.isChurnFinished()) << "the walk ended before the next step";
        }
        runUntilIdle(machine);
        std::map<std::string, int> recorded;
        for (const std::string& path : machine.stats().allFoundKeys()) {
            // The key is the parent folder relative to the tree, so ".../a/b/g3" counts under
            // "a/b".
            ++recorded[std::filesystem::path(path).parent_path().lexically_relative(tree.root())];
        }
        EXPECT_EQ(recorded, c.recorded);
    }
}

TEST_F(ChurnMachineTest, NotificationsStartedUpdatedFinishedOnce) {
    Recorder recorder(machine);
    machine.setOpsPerIteration(2);
    machine.addProcessOperation(folderOp(tree.path("a"), Op::kTypeAdd));
    EXPECT_FALSE(machine.isChurnFinished());
    runUntilIdle(machine);
    for (int i = 0; i < 5; ++i) machine.runPass();  // idle passes post nothing more
    ASSERT_GE(recorder.names.size(), 3u);
    EXPECT_EQ(recorder.names.front(), ChurnStartedNotification);
    EXPECT_EQ(recorder.count(ChurnStartedNotification), 1);
    EXPECT_EQ(recorder.count(ChurnFinishedNotification), 1);
    EXPECT_GE(recorder.count(ChurnUpdatedNotification), 2);
    EXPECT_EQ(recorder.names.back(), ChurnFinishedNotification);
    // The last update comes just before Finished, so the final counts are posted before the end is
    // announced.
    EXPECT_EQ(recorder.names[recorder.names.size() - 2], ChurnUpdatedNotification);
    EXPECT_TRUE(machine.isChurnFinished());
}

TEST_F(ChurnMachineTest, LargeSetIsReportedOnceWithItsCountInTheLabel) {
    Recorder recorder(machine);
    auto set = std::make_shared<FilesystemBackupSet>(
        3, "Photos", std::vector<std::string>{tree.path("a")}, true);
    // The label carries the count set here, with a thousands separator. Handing the same set in a
    // second time does not post the lots-of-files notification again.
    set->setCount(60000);
    machine.addProcessOperation(std::make_shared<ChurnSet>(Op::kTypeAdd, set));
    runUntilIdle(machine);
    EXPECT_EQ(machine.lastChurnItem(), "Photos (60,000)");
    machine.addProcessOperation(std::make_shared<ChurnSet>(Op::kTypeAdd, set));
    runUntilIdle(machine);
    EXPECT_EQ(recorder.count(ChurnSetHasLotsOfFilesNotification), 1);
}

TEST_F(ChurnMachineTest, StatisticsCountTreeSetsAndUnion) {
    auto set = std::make_shared<FilesystemBackupSet>(
        5, "All of a", std::vector<std::string>{tree.path("a")}, true);
    set->setChurning(true);
    machine.addProcessOperation(folderOp(tree.path("a/b"), Op::kTypeAdd));
    machine.addProcessOperation(std::make_shared<ChurnSet>(Op::kTypeAdd, set));
    tree.file("t/only-tree", 1);
    machine.addProcessOperation(std::make_shared<ChurnFile>(tree.path("t/only-tree"), 0));
    runUntilIdle(machine);
    // The tree source is the a/b walk (30) plus the single file (1). The sets source is all 50
    // files of a.
    EXPECT_EQ(countFor(machine, ChurnStats::kSourceTree), 31);
    EXPECT_EQ(countFor(machine, ChurnStats::kSourceSets), 50);
    EXPECT_EQ(countFor(machine, 0), 51);
    EXPECT_EQ(set->count(), 50);
    EXPECT_EQ(machine.failureCount(), 0);

    // reset empties the statistics and leaves the machine finished.
    machine.reset();
    EXPECT_EQ(countFor(machine, 0), 0);
    EXPECT_TRUE(machine.isChurnFinished());
}

TEST_F(ChurnMachineTest, ChurnForNodeQueuesExplicitChoicesOnly) {
    // Only a is included and b excluded, so churnForNode walks a without a/b and records 20 files.
    auto root = PathNode::nodeAtRelativePathWithParent(tree.path("a"), nullptr);
    root->setState(kSelectionStateIncluded);
    auto b = root->nodeAtRelativePath(root->filename() + "/b");
    ASSERT_NE(b, nullptr);
    b->setState(kSelectionStateExcluded);
    machine.churnForNode(*root);
    runUntilIdle(machine);
    EXPECT_EQ(countFor(machine, 0), 20);
}

// Fails every step it gets: the machine logs it, counts it and goes on with the next work.
class AlwaysFailing : public ChurnOperation {
  public:
    AlwaysFailing() : ChurnOperation("/nonexistent", kTypeAdd) {}

  protected:
    // Every step throws, so its base path is never walked.
    int process(int) override { throw std::runtime_error("broken"); }
};

TEST_F(ChurnMachineTest, FailingStepIsCountedAndTheMachineGoesOn) {
    auto cache = ScanCache::openAtPath(tree.path("cache.db"));
    ASSERT_NE(cache, nullptr);
    // The machine also catalogues into this cache, and the failure of one operation still lets the
    // a/b walk add its 30 files.
    machine.addInclusionsToScanCache(cache.get());
    machine.addProcessOperation(std::make_shared<AlwaysFailing>());
    machine.addProcessOperation(folderOp(tree.path("a/b"), Op::kTypeAdd));
    runUntilIdle(machine);
    EXPECT_EQ(machine.failureCount(), 1);
    EXPECT_EQ(cache->countFiles(), 30);
}

// Every catalogued entry with its size, tree mark and dirty mark, as another connection sees it.
std::map<std::string, std::string> catalogue(const std::string& dbPath) {
    SQLiteDatabase inspector;
    inspector.open(dbPath);
    std::map<std::string, std::string> rows;
    auto result = inspector.executeQuery("SELECT fullpath, size, filesystem, dirty IS NULL "
                                         "FROM full_paths");
    while (result.nextRow()) {
        rows[*result.stringForIndex(0)] = std::to_string(result.longLongForIndex(1)) + "/" +
                                          std::to_string(result.intForIndex(2)) + "/" +
                                          std::to_string(result.intForIndex(3));
    }
    return rows;
}

int64_t committedCount(const std::string& dbPath) {
    return static_cast<int64_t>(catalogue(dbPath).size());
}

// A tree larger than one batch, with forks and a folder that a later operation takes out again.
void makeScanTree(const TempTree& tree) {
    // 30 folders of 200 files, 6000 in all, with sizes f % 7, so some files are empty.
    for (int d = 0; d < 30; ++d) {
        for (int f = 0; f < 200; ++f) {
            tree.file("s/d" + std::to_string(d) + "/f" + std::to_string(f), f % 7);
        }
    }
    tree.setResourceFork("s/d1/f1", 1000);
    tree.setResourceFork("s/d2/f0", 0);
}

TEST(ChurnBatchTest, BatchedStepsCatalogueWhatLoneStepsDo) {
    TempTree tree;
    makeScanTree(tree);
    // Adding s, removing s/d4 and adding s/d7, which s already covers, leaves 29 × 200 files. Two
    // more entries are counted only when setResourceFork reports success.
    const std::vector<std::pair<std::string, unsigned>> operations = {
        {"s", Op::kTypeAdd}, {"s/d4", Op::kTypeRemove}, {"s/d7", Op::kTypeAdd}};
    // Each operation alone, every step its own transaction.
    const std::string lonePath = tree.path("lone.db");
    {
        auto cache = ScanCache::openAtPath(lonePath);
        ASSERT_NE(cache, nullptr);
        for (const auto& [base, type] : operations) {
            Op op(tree.path(base), type);
            while (op.processWithScanCache(*cache, ChurnMachine::kDefaultOpsPerLock) !=
                   Op::kStepDone) {
            }
        }
    }
    // The machine, its steps gathered into batches.
    const std::string batchedPath = tree.path("batched.db");
    auto cache = ScanCache::openAtPath(batchedPath);
    ASSERT_NE(cache, nullptr);
    ChurnMachine machine(ChurnMachine::Threading::Manual);
    machine.addInclusionsToScanCache(cache.get());
    for (const auto& [base, type] : operations) {
        machine.addProcessOperation(folderOp(tree.path(base), type));
        runUntilIdle(machine);
    }
    EXPECT_EQ(machine.failureCount(), 0);
    const auto lone = catalogue(lonePath);
    EXPECT_EQ(lone.size(), 29u * 200 + (tree.setResourceFork("s/d1/f1", 1000) ? 2 : 0));
    EXPECT_EQ(catalogue(batchedPath), lone);
}

// Other connections see a walk's entries every few thousand, and all of them once the machine
// says it has finished, without waiting for it to stop.
TEST(ChurnBatchTest, CommitsDuringTheWalkAndWhenFinished) {
    TempTree tree;
    makeScanTree(tree);
    const std::string dbPath = tree.path("cache.db");
    auto cache = ScanCache::openAtPath(dbPath);
    ASSERT_NE(cache, nullptr);
    ChurnMachine machine(ChurnMachine::Threading::Manual);
    machine.addInclusionsToScanCache(cache.get());
    machine.addProcessOperation(folderOp(tree.path("s"), Op::kTypeAdd));
    // Enough steps for one batch, far fewer than the walk needs.
    const int passes = ScanCacheBatch::kEntriesPerCommit / ChurnMachine::kDefaultOpsPerLock /
                           ChurnMachine::kStepsPerPass + 2;
    for (int pass = 0; pass < passes; ++pass) machine.runPass();
    ASSERT_FALSE(machine.isChurnFinished());
    EXPECT_GT(committedCount(dbPath), 0);
    while (!machine.isChurnFinished()) machine.runPass();
    // All entries are committed once isChurnFinished is true, before any stop.
    EXPECT_EQ(committedCount(dbPath), tree.findCount("s") +
                                          (tree.setResourceFork("s/d1/f1", 1000) ? 2 : 0));
}

TEST(ChurnMachineThreadTest, FullScanMatchesFindOverTheIncludedPart) {
    TempTree tree;
    for (int d = 0; d < 12; ++d) {
        for (int f = 0; f < 25; ++f) {
            tree.file("scan/d" + std::to_string(d) + "/e" + std::to_string(d % 3) + "/f" +
                          std::to_string(f),
                      f);
        }
    }
    tree.file("scan/top");
    auto cache = ScanCache::openAtPath(tree.path("cache.db"));
    ASSERT_NE(cache, nullptr);
    {
        ChurnMachine machine;
        machine.addInclusionsToScanCache(cache.get());
        machine.addProcessOperation(folderOp(tree.path("scan"), Op::kTypeAdd));
        // 12 folders of 25 files, less the 25 of d3, plus scan/top: 11 × 25 + 1 = 276.
        machine.addProcessOperation(folderOp(tree.path("scan/d3"), Op::kTypeRemove));
        ASSERT_TRUE(waitUntilFinished(machine));
        // stop ends the churn thread before the cache is counted outside this scope.
        machine.stop();
        EXPECT_EQ(machine.failureCount(), 0);
    }
    EXPECT_EQ(cache->countFiles(), tree.findCount("scan", "scan/d3"));
    EXPECT_EQ(cache->countFiles(), 11 * 25 + 1);
}

// A folder walk that holds in its second step until the test lets it go on.
class HeldWalk : public ChurnOperation {
  public:
    using ChurnOperation::ChurnOperation;

    std::latch held{1};
    std::latch release{1};

  protected:
    int process(int numOps) override {
        // The second step signals held to the test and then blocks the churn thread until release
        // is counted down.
        if (++steps_ == 2) {
            held.count_down();
            release.wait();
        }
        return ChurnOperation::process(numOps);
    }

  private:
    int steps_ = 0;
};

TEST(ChurnMachineThreadTest, StopInTheMiddleOfAPassReturns) {
    TempTree tree;
    for (int i = 0; i < 50; ++i) tree.file("big/f" + std::to_string(i));
    ChurnMachine machine;
    machine.setOpsPerIteration(1);
    auto walk = std::make_shared<HeldWalk>(tree.path("big"), Op::kTypeAdd);
    machine.addProcessOperation(walk);
    // Returns once the churn thread is blocked inside the walk's second step.
    walk->held.wait();
    // Served by stop() once it has asked the thread to end, so the walk goes on only then.
    RunLoop::current().post([&] { walk->release.count_down(); });
    machine.stop();
    // Stopped partway through, so fewer than the 50 files are recorded.
    EXPECT_LT(countFor(machine, 0), 50);
    EXPECT_EQ(machine.operations().size(), 1u) << "the walk is left unfinished";
    machine.stop();  // a stopped machine returns at once
}


// Memory that cannot be had outside a step (here in an observer) ends the churn thread with a
// logged reason instead of the process; whoever waits for the queues learns why.
TEST(ChurnMachineThreadTest, AnExceptionOutsideAStepEndsTheThreadWithItsReason) {
    TempTree tree;
    tree.file("a/f");
    ChurnMachine machine;
    // The throw happens in an observer of ChurnStarted, outside any step, so it is not counted as
    // a failed step. threadFailure then holds the exception's text.
    auto token = NotificationCenter::defaultCenter().addObserver(
        ChurnStartedNotification, &machine, [](const Notification&) { throw std::bad_alloc(); });
    EXPECT_EQ(machine.threadFailure(), std::nullopt);
    machine.addProcessOperation(folderOp(tree.path("a"), Op::kTypeAdd));
    EXPECT_TRUE(eventually([&] { return machine.threadFailure().has_value(); }));
    // The observer is removed before the checks so that no later start throws again.
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(machine.threadFailure(), "std::bad_alloc");
    // A thread that ended on an exception leaves the churn unfinished, so the test still calls
    // stop.
    EXPECT_FALSE(machine.isChurnFinished());
    machine.stop();
}

std::shared_ptr<FilesystemBackupSet> folderSet(const std::string& scope, bool active = true) {
    auto set =
        std::make_shared<FilesystemBackupSet>(1, "Set", std::vector<std::string>{scope}, active);
    // The flag is set before the set is handed in. The churn clears it when it is done, as
    // RecountWaitsForTheSetsRunningStepBeforeEmptyingIt checks.
    set->setChurning(true);
    return set;
}

// Every found path once, and the count and size agree with the list.
void expectExactFoundList(const BackupSet& set, long files) {
    // A snapshot carries the files, count and size taken together, so they can be checked against
    // each other.
    const BackupSet::FoundSnapshot snapshot = set.foundSnapshot();
    std::set<std::string> paths;
    int64_t size = 0;
    for (const auto& file : snapshot.files) {
        paths.insert(file.path());
        size += file.size();
    }
    EXPECT_EQ(paths.size(), snapshot.files.size()) << "some files were found twice";
    EXPECT_EQ(static_cast<long>(snapshot.files.size()), files);
    EXPECT_EQ(snapshot.count, files);
    EXPECT_EQ(snapshot.size, size);
}

// A set that is not backed up is counted in its own total but not in the statistics that
// make the window's totals; taking it out again still clears what it added while active.
TEST_F(ChurnMachineTest, InactiveSetCountsInItsOwnTotalOnly) {
    // A reset between the two rounds keeps the active round's statistics out of the inactive
    // round.
    for (bool active : {true, false}) {
        machine.reset();
        auto set = folderSet(tree.path("a"), active);
        machine.addProcessOperation(std::make_shared<ChurnSet>(Op::kTypeAdd, set));
        runUntilIdle(machine);
        EXPECT_EQ(set->count(), 50) << active;
        EXPECT_EQ(countFor(machine, ChurnStats::kSourceSets), active ? 50 : 0);
        EXPECT_EQ(countFor(machine, 0), active ? 50 : 0);
        // Made inactive before removal: the removal must still take away what the set added while
        // it was active.
        set->setIsActive(false);
        machine.addProcessOperation(std::make_shared<ChurnSet>(Op::kTypeRemove, set));
        runUntilIdle(machine);
        EXPECT_EQ(countFor(machine, ChurnStats::kSourceSets), 0) << active;
    }
}

// Another thread reads the set while the churn thread fills it: every snapshot agrees with
// itself.
TEST(ChurnMachineThreadTest, SnapshotsOfASetBeingCountedAgree) {
    TempTree tree;
    for (int i = 0; i < 400; ++i) {
        // 400 files spread over 7 folders, with sizes i % 13.
        tree.file("set/d" + std::to_string(i % 7) + "/f" + std::to_string(i), i % 13);
    }
    ChurnMachine machine;
    machine.setOpsPerIteration(3);
    auto set = folderSet(tree.path("set"));
    machine.addProcessOperation(std::make_shared<ChurnSet>(Op::kTypeAdd, set));
    int snapshots = 0;
    int64_t lastCount = 0;
    // Polls while the set is still churning or the machine has not finished. Each snapshot must be
    // consistent in itself, and the count must never fall between snapshots.
    while (set->churning() || !machine.isChurnFinished()) {
        const BackupSet::FoundSnapshot snapshot = set->foundSnapshot();
        int64_t size = 0;
        for (const auto& file : snapshot.files) size += file.size();
        ASSERT_EQ(snapshot.count, static_cast<int64_t>(snapshot.files.size()));
        ASSERT_EQ(snapshot.size, size);
        ASSERT_GE(snapshot.count, lastCount);
        lastCount = snapshot.count;
        ++snapshots;
    }
    EXPECT_GT(snapshots, 0);
    expectExactFoundList(*set, 400);
}

// A folder set's walk that holds in its first step after the set found something, until the
// set's found list has been emptied or a while has passed: a recount that waits for the step
// lets it go on untouched.
class HeldSetWalk : public ChurnSet {
  public:
    using ChurnSet::ChurnSet;
    std::latch held{1};

  protected:
    int process(int numOps) override {
        // Holds only once, and only after the set has found a file, sleeping up to 50 × 20 ms = 1
        // s for the count to drop to 0.
        if (!wasHeld_ && set()->count() > 0) {
            wasHeld_ = true;
            held.count_down();
            for (int i = 0; i < 50 && set()->count() > 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return ChurnSet::process(numOps);
    }

  private:
    bool wasHeld_ = false;
};

TEST(ChurnMachineThreadTest, RecountWaitsForTheSetsRunningStepBeforeEmptyingIt) {
    TempTree tree;
    for (int i = 0; i < 60; ++i) tree.file("set/f" + std::to_string(i), 2);
    ChurnMachine machine;
    machine.setOpsPerIteration(5);
    auto set = folderSet(tree.path("set"));
    auto walk = std::make_shared<HeldSetWalk>(Op::kTypeAdd, set);
    machine.addProcessOperation(walk);
    walk->held.wait();
    ASSERT_GT(set->count(), 0);
    // Asked while the step is held. The recount waits for that step, so the found list ends with
    // each of the 60 files exactly once.
    machine.recountSet(set);
    ASSERT_TRUE(waitUntilFinished(machine));
    EXPECT_FALSE(set->churning());
    expectExactFoundList(*set, 60);
}

}  // namespace
}  // namespace tavi
