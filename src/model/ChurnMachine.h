#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Mutex.h"
#include "model/ChurnStats.h"
#include "model/UnreadablePaths.h"

namespace tavi {

class BackupSet;
class ChurnOperation;
class PathNode;
class RunLoop;
class ScanCache;
class ScanCacheBatch;

// Posted on the churn thread with the machine as object.
inline constexpr char ChurnStartedNotification[] = "ChurnStartedNotification";
inline constexpr char ChurnUpdatedNotification[] = "ChurnUpdatedNotification";
inline constexpr char ChurnFinishedNotification[] = "ChurnFinishedNotification";
// userInfo: the set (std::shared_ptr<BackupSet>) and the operation
// (std::shared_ptr<ChurnOperation>) under the two keys below.
inline constexpr char ChurnSetHasLotsOfFilesNotification[] = "ChurnSetHasLotsOfFilesNotification";
inline constexpr char kChurnBackupSetKey[] = "BackupSet";
inline constexpr char kChurnOperationKey[] = "ChurnOperation";

// Runs churn operations on a thread of its own, named "churn", in small passes: each pass admits
// at most one handed-in operation (merging it with the queued work, so that ticking a folder,
// unticking a subfolder and ticking it again do not walk the same files three times) and then
// gives the head of the queue up to four steps of a small budget. Found files go into a scan
// cache (scan-cache mode) or are only counted in the machine's statistics (the default).
//
// In scan-cache mode the steps are gathered into transactions of a few thousand entries
// (ScanCacheBatch); everything is committed by the time an operation has finished, the queue is
// empty or the thread ends, so isChurnFinished() answers true only once all is committed. A
// step that raises rolls back the uncommitted steps of every operation: the failure count then
// says that the catalogue is incomplete.
//
// Observers of the notifications run on the churn thread and must not call reset(),
// removeChurnForSet() or removeCurrentChurn() from there. stop() must not be called on the churn
// thread.
class ChurnMachine {
  public:
    enum class Threading { OwnThread, Manual };

    static constexpr int kDefaultOpsPerLock = 65;
    static constexpr int kStepsPerPass = 4;
    static constexpr int64_t kLotsOfFiles = 50000;
    static constexpr std::chrono::milliseconds kIdleSleep{200};
    static constexpr std::chrono::milliseconds kUpdateInterval{500};

    // Threading::Manual makes no thread: the owner drives the machine with runPass() (tests).
    explicit ChurnMachine(Threading threading = Threading::OwnThread);
    // Stops the thread first.
    ~ChurnMachine();
    ChurnMachine(const ChurnMachine&) = delete;
    ChurnMachine& operator=(const ChurnMachine&) = delete;

    // Switches to scan-cache mode; call before the first operation. `scanCache` must outlive
    // the machine's work.
    void addInclusionsToScanCache(ScanCache* scanCache) EXCLUDES(operationsLock_);
    // Queues the operation for admission and returns at once.
    void addProcessOperation(std::shared_ptr<ChurnOperation> operation)
        EXCLUDES(waitingOperationsLock_);
    // Queues an operation for every explicit choice of the already-loaded tree, a node before its
    // children: a folder walk for a folder, a single-file operation otherwise.
    void churnForNode(PathNode& node);

    // Both queues are empty and no operation is on its way from one to the other.
    bool isChurnFinished() const EXCLUDES(waitingOperationsLock_);
    // Why the churn thread ended before it was stopped (an exception, logged: memory or
    // descriptors ran out); nothing while it serves. Its queues are then never finished, so
    // whoever waits for them fails its work with this reason.
    std::optional<std::string> threadFailure() const EXCLUDES(threadStateLock_);
    // A copy of the active queue, head first.
    std::vector<std::shared_ptr<ChurnOperation>> operations() const EXCLUDES(operationsLock_);
    ChurnStats& stats() { return stats_; }
    // Empties both queues and resets the statistics.
    void reset() EXCLUDES(operationsLock_, waitingOperationsLock_);
    // Cancels and takes out the first set operation for `set` in each queue.
    void removeChurnForSet(const BackupSet& set) EXCLUDES(operationsLock_, waitingOperationsLock_);
    // Readies the set to be counted afresh: waits for a step under way, takes the set's
    // operations out of both queues, stops a query set's query, empties the set's found list,
    // count and size and marks it churning. Stopping the old work first keeps a step from
    // appending to the list after it was emptied.
    void prepareSetForRecount(BackupSet& set) EXCLUDES(operationsLock_, waitingOperationsLock_);
    // prepareSetForRecount(), then an add operation for the set is queued.
    void recountSet(const std::shared_ptr<BackupSet>& set)
        EXCLUDES(operationsLock_, waitingOperationsLock_);
    // Stops a query set's query (and with it its live updates) between steps: the churn thread
    // serves the query's run loop only inside a step, so no result is being delivered while it
    // stops. Nothing for a folder set.
    void stopQueryOfSet(BackupSet& set) EXCLUDES(operationsLock_);
    // Cancels the operation when it is the head of the active queue.
    void removeCurrentChurn(const ChurnOperation& operation) EXCLUDES(operationsLock_);
    // Asks the thread to end and serves the caller's run loop in 1 s slices until it has.
    void stop() EXCLUDES(threadStateLock_);

    void setOpsPerIteration(int opsPerIteration);
    bool aggressiveChurn() const { return aggressiveChurn_; }
    // When set, an operation that has more work also goes to the end of the queue.
    void setAggressiveChurn(bool aggressive) { aggressiveChurn_ = aggressive; }
    // The set being worked on, for display: its name, with its count once known.
    std::string lastChurnItem() const EXCLUDES(lastChurnItemLock_);
    // Steps that raised and paths the scan cache refused: a scan with failures is incomplete.
    int64_t failureCount() const { return failures_; }
    // The paths the operations could not read: a scan with any is incomplete too.
    UnreadablePaths unreadable() const EXCLUDES(unreadableLock_);

    // One pass of admission and work on the calling thread; answers whether the machine found
    // nothing to do. Only for a machine without a thread of its own.
    bool runPass() EXCLUDES(operationsLock_, waitingOperationsLock_);

  private:
    using OperationPtr = std::shared_ptr<ChurnOperation>;
    using Clock = std::chrono::steady_clock;

    struct LotsOfFilesNotice {
        std::shared_ptr<BackupSet> set;
        OperationPtr operation;
    };

    void threadMain() EXCLUDES(threadStateLock_);
    void endThread(std::optional<std::string> failure) EXCLUDES(threadStateLock_);
    void admitOne() REQUIRES(operationsLock_) EXCLUDES(waitingOperationsLock_);
    void mergeOperation(const OperationPtr& added) REQUIRES(operationsLock_);
    void removeCoveredOperations(const ChurnOperation& added) REQUIRES(operationsLock_);
    void runSteps(std::vector<LotsOfFilesNotice>& notices) EXCLUDES(operationsLock_);
    void runStep(std::vector<LotsOfFilesNotice>& notices) REQUIRES(operationsLock_);
    int processHead(ChurnOperation& head) REQUIRES(operationsLock_);
    ScanCacheBatch& batchFor(ScanCache& cache);
    // Commits the open batch, if any; a failure is logged and counted.
    void finishBatch();
    // Cancels and takes out the set's operations: the first of each queue, or all of them.
    void takeOutSetOperations(const BackupSet& set, bool all)
        REQUIRES(operationsLock_, waitingOperationsLock_);
    void noteHead(const OperationPtr& head, std::vector<LotsOfFilesNotice>& notices)
        EXCLUDES(lastChurnItemLock_);
    void postUpdatedIfDue();
    void post(const char* name);

    // Lock order: operationsLock_ before waitingOperationsLock_. A step runs under
    // operationsLock_, so the query of a set's operation is only served inside a step.
    mutable Mutex operationsLock_;
    std::deque<OperationPtr> operations_ GUARDED_BY(operationsLock_);
    ScanCache* scanCache_ GUARDED_BY(operationsLock_) = nullptr;

    mutable Mutex waitingOperationsLock_;
    std::deque<OperationPtr> waitingOperations_ GUARDED_BY(waitingOperationsLock_);

    mutable Mutex threadStateLock_;
    std::condition_variable threadStateChanged_;
    bool threadEnded_ GUARDED_BY(threadStateLock_) = false;
    std::optional<std::string> threadFailure_ GUARDED_BY(threadStateLock_);
    std::shared_ptr<RunLoop> stopperLoop_ GUARDED_BY(threadStateLock_);

    mutable Mutex unreadableLock_;
    UnreadablePaths unreadable_ GUARDED_BY(unreadableLock_);

    mutable Mutex lastChurnItemLock_;
    std::string lastChurnItem_ GUARDED_BY(lastChurnItemLock_);

    // Atomics, and the statistics behind a lock of their own.
    ANY_THREAD ChurnStats stats_;
    ANY_THREAD std::atomic<bool> cancelThread_{false};
    ANY_THREAD std::atomic<int> opsPerLock_{kDefaultOpsPerLock};
    ANY_THREAD std::atomic<bool> aggressiveChurn_{false};
    // Let isChurnFinished() see the queues without waiting for a pass.
    ANY_THREAD std::atomic<size_t> activeCount_{0};
    ANY_THREAD std::atomic<bool> admitting_{false};
    ANY_THREAD std::atomic<int64_t> failures_{0};

    // The thread that made the machine starts and joins the churn thread.
    OWNING_THREAD_ONLY std::thread thread_;

    // The thread that runs the passes: the churn thread, or the owner of a Manual machine.
    OWNING_THREAD_ONLY bool busy_ = false;
    OWNING_THREAD_ONLY std::optional<Clock::time_point> lastUpdate_;
    OWNING_THREAD_ONLY std::set<std::shared_ptr<BackupSet>> reportedSets_;
    // Scan-cache mode: the open transaction of the steps, on this thread's connection.
    OWNING_THREAD_ONLY std::unique_ptr<ScanCacheBatch> batch_;
};

}  // namespace tavi
