/*
 * Runs churn operations, either on a thread of its own or when its owner drives it. New operations
 * wait in waitingOperations_. Each pass admits one of them into operations_, merging it with the
 * queued work it repeats, covers or lies inside, and then runs up to kStepsPerPass steps on that
 * queue's head. Results go to a ScanCacheBatch when a scan cache is set, and to stats_ otherwise.
 * Notifications are posted outside the operations lock, and any code that takes both locks takes
 * operationsLock_ before waitingOperationsLock_.
 */
#include "model/ChurnMachine.h"

#include <typeinfo>

#include "foundation/QVRLog.h"
#include "foundation/TestKillPoint.h"
#include "foundation/ThreadUtilities.h"
#include "model/BackupSet.h"
#include "model/ChurnFile.h"
#include "model/ChurnOperation.h"
#include "model/ChurnSet.h"
#include "model/PathNode.h"
#include "model/ScanCacheBatch.h"
#include "model/SpotlightBackupSet.h"
#include "runtime/NotificationCenter.h"
#include "runtime/RunLoop.h"

namespace tavi {

namespace {

// Digits grouped by threes with ","; fixed, not the locale's, so the label reads the same
// everywhere.
std::string withThousandsSeparators(int64_t number) {
    std::string text = std::to_string(number);
    const int firstDigit = number < 0 ? 1 : 0;
    // Inserts a comma every three digits counting from the right and stops before a minus sign.
    // For 1234567 it inserts at 4 and then at 1, giving "1,234,567"; -1234 gives "-1,234".
    for (int i = static_cast<int>(text.size()) - 3; i > firstDigit; i -= 3) text.insert(i, ",");
    return text;
}

bool isSingleFile(const ChurnOperation& operation) {
    return typeid(operation) == typeid(ChurnFile);
}

}  // namespace

ChurnMachine::ChurnMachine(Threading threading) {
    if (threading == Threading::OwnThread) thread_ = std::thread([this] { threadMain(); });
}

ChurnMachine::~ChurnMachine() {
    // Joins the thread first. On its way out the thread commits its own batch, so the commit below
    // only has work when the owner stepped the machine.
    stop();
    // A machine without a thread was stepped by its owner, on whose connection the batch is.
    finishBatch();
}

void ChurnMachine::addInclusionsToScanCache(ScanCache* scanCache) {
    MutexLock guard(operationsLock_);
    // Set under operationsLock_, which runSteps holds while processHead reads it, so a switch
    // cannot land in the middle of a step. A null cache sends results to stats_.
    scanCache_ = scanCache;
}

void ChurnMachine::addProcessOperation(std::shared_ptr<ChurnOperation> operation) {
    MutexLock guard(waitingOperationsLock_);
    waitingOperations_.push_back(std::move(operation));
}

void ChurnMachine::churnForNode(PathNode& node) {
    const int state = node.rawState();
    // Only nodes that are explicitly included or excluded produce an operation. Children are
    // visited whatever their state, so a choice made deeper in the tree is still found.
    if (state == kSelectionStateIncluded || state == kSelectionStateExcluded) {
        const std::string path = node.path();
        const unsigned type = state == kSelectionStateIncluded ? ChurnOperation::kTypeAdd
                                                               : ChurnOperation::kTypeRemove;
        if (path.empty()) {
            QVRLog("Can't churn node: %s", node.debugDescription().c_str());
        } else if (node.isDirectory()) {
            addProcessOperation(std::make_shared<ChurnOperation>(path, type));
        } else {
            addProcessOperation(std::make_shared<ChurnFile>(path, type));
        }
    }
    for (const auto& child : node.childrenLoadIfNecessary(false)) churnForNode(*child);
}

bool ChurnMachine::isChurnFinished() const {
    {
        MutexLock guard(waitingOperationsLock_);
        if (!waitingOperations_.empty()) return false;
    }
    // admitOne sets admitting_ in the same critical section that pops the waiting queue, and
    // clears it only after updating activeCount_. An operation caught between the two queues
    // therefore still reads as unfinished.
    if (admitting_) return false;
    return activeCount_ == 0;
}

std::vector<std::shared_ptr<ChurnOperation>> ChurnMachine::operations() const {
    MutexLock guard(operationsLock_);
    return {operations_.begin(), operations_.end()};
}

void ChurnMachine::reset() {
    // Both locks in the shared order, so neither queue can change while the other is being
    // cleared.
    MutexLock operations(operationsLock_);
    MutexLock waiting(waitingOperationsLock_);
    operations_.clear();
    waitingOperations_.clear();
    activeCount_ = 0;
    stats_.reset();
}

void ChurnMachine::removeChurnForSet(const BackupSet& set) {
    MutexLock operations(operationsLock_);
    MutexLock waiting(waitingOperationsLock_);
    takeOutSetOperations(set, false);
}

void ChurnMachine::prepareSetForRecount(BackupSet& set) {
    MutexLock operations(operationsLock_);
    MutexLock waiting(waitingOperationsLock_);
    // Every operation of the set is taken out before its found paths are cleared, so no queued
    // operation is left to record into the emptied set.
    takeOutSetOperations(set, true);
    if (auto* querySet = dynamic_cast<SpotlightBackupSet*>(&set)) querySet->stopQuery();
    set.clearFound();
    set.setChurning(true);
}

void ChurnMachine::recountSet(const std::shared_ptr<BackupSet>& set) {
    prepareSetForRecount(*set);
    // Queued only after prepareSetForRecount has released both locks, because addProcessOperation
    // takes the waiting lock itself.
    addProcessOperation(std::make_shared<ChurnSet>(ChurnOperation::kTypeAdd, set));
}

void ChurnMachine::stopQueryOfSet(BackupSet& set) {
    auto* querySet = dynamic_cast<SpotlightBackupSet*>(&set);
    if (!querySet) return;
    MutexLock operations(operationsLock_);
    querySet->stopQuery();
}

void ChurnMachine::takeOutSetOperations(const BackupSet& set, bool all) {
    auto takeOut = [&set, all](std::deque<OperationPtr>& queue) {
        for (auto it = queue.begin(); it != queue.end();) {
            auto* queued = dynamic_cast<ChurnSet*>(it->get());
            if (!queued || queued->set().get() != &set) {
                ++it;
                continue;
            }
            queued->cancel();
            it = queue.erase(it);
            // The lambda's return ends only the scan of the current queue, so when all is false
            // each queue loses at most one operation.
            if (!all) return;
        }
    };
    takeOut(operations_);
    takeOut(waitingOperations_);
    // Kept in step with operations_ because isChurnFinished reads it without this lock.
    activeCount_ = operations_.size();
}

void ChurnMachine::removeCurrentChurn(const ChurnOperation& operation) {
    MutexLock guard(operationsLock_);
    if (!operations_.empty() && operations_.front().get() == &operation) {
        // Only the head operation is cancelled, and it stays in the queue.
        operations_.front()->cancel();
    }
}

void ChurnMachine::setOpsPerIteration(int opsPerIteration) {
    opsPerLock_ = opsPerIteration;
}

UnreadablePaths ChurnMachine::unreadable() const {
    MutexLock guard(unreadableLock_);
    return unreadable_;
}

std::string ChurnMachine::lastChurnItem() const {
    MutexLock guard(lastChurnItemLock_);
    return lastChurnItem_;
}

void ChurnMachine::stop() {
    if (!thread_.joinable()) return;
    {
        MutexLock guard(threadStateLock_);
        // Recorded so that endThread can wake this thread's run loop.
        stopperLoop_ = RunLoop::currentShared();
        cancelThread_ = true;
    }
    threadStateChanged_.notify_all();
    for (;;) {
        {
            MutexLock guard(threadStateLock_);
            if (threadEnded_) break;
        }
        // Keeps serving the caller's run loop while it waits, at most one second per turn, so work
        // posted to that loop still runs. The empty post from endThread ends a turn early.
        RunLoop::current().runOnce(RunLoop::Clock::now() + std::chrono::seconds(1));
    }
    thread_.join();
}

void ChurnMachine::threadMain() {
    setThreadName("churn");
    std::optional<std::string> failure;
    try {
        while (!cancelThread_) {
            // After a pass that found work the next pass runs at once. Only an idle pass sleeps,
            // for up to kIdleSleep or until stop() is called.
            if (!runPass()) continue;
            MutexLock guard(threadStateLock_);
            guard.waitFor(threadStateChanged_, kIdleSleep,
                          [this] { return cancelThread_.load(); });
        }
        finishBatch();
    } catch (const std::exception& e) {
        // An exception ends the thread, but endThread still runs, so stop() does not wait forever.
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (failure) QVRLogError("Churn thread ended by an exception: %s", failure->c_str());
    endThread(std::move(failure));
}

std::optional<std::string> ChurnMachine::threadFailure() const {
    MutexLock guard(threadStateLock_);
    return threadFailure_;
}

void ChurnMachine::endThread(std::optional<std::string> failure) {
    MutexLock guard(threadStateLock_);
    threadEnded_ = true;
    threadFailure_ = std::move(failure);
    // Wakes the stopping thread's run loop so that stop() returns at once.
    if (stopperLoop_) stopperLoop_->post([] {});
}

bool ChurnMachine::runPass() {
    bool idle;
    {
        MutexLock operations(operationsLock_);
        // One waiting operation is admitted per pass, so a burst of additions is merged a little
        // at a time between steps.
        admitOne();
        idle = operations_.empty();
    }
    if (idle) {
        finishBatch();
        // Each busy stretch posts exactly one Started and one Finished, with a final Updated just
        // before Finished.
        if (busy_) {
            busy_ = false;
            post(ChurnUpdatedNotification);
            lastUpdate_ = Clock::now();
            post(ChurnFinishedNotification);
        }
        return true;
    }
    if (!busy_) {
        // Posted outside the lock so that observers may use the machine; the steps below stop
        // early when a reset emptied the queue meanwhile.
        busy_ = true;
        post(ChurnStartedNotification);
    }
    std::vector<LotsOfFilesNotice> notices;
    runSteps(notices);
    for (const auto& notice : notices) {
        Dict userInfo{{kChurnBackupSetKey, Value(notice.set)},
                      {kChurnOperationKey, Value(notice.operation)}};
        NotificationCenter::defaultCenter().post(ChurnSetHasLotsOfFilesNotification, this,
                                                 std::move(userInfo));
    }
    postUpdatedIfDue();
    return false;
}

void ChurnMachine::runSteps(std::vector<LotsOfFilesNotice>& notices) {
    MutexLock operations(operationsLock_);
    for (int step = 0; step < kStepsPerPass && !operations_.empty(); ++step) runStep(notices);
    activeCount_ = operations_.size();
}

void ChurnMachine::admitOne() {
    OperationPtr admitted;
    {
        MutexLock waiting(waitingOperationsLock_);
        if (waitingOperations_.empty()) return;
        admitted = std::move(waitingOperations_.front());
        waitingOperations_.pop_front();
        admitting_ = true;
    }
    mergeOperation(admitted);
    activeCount_ = operations_.size();
    admitting_ = false;
}

void ChurnMachine::mergeOperation(const OperationPtr& added) {
    if (operations_.empty()) {
        operations_.push_back(added);
        return;
    }
    // Queued entries after the head that the new operation covers are erased whatever their type;
    // for example, adding /a erases a queued removal of /a/b. The head is spared because its walk
    // may already be under way.
    removeCoveredOperations(*added);
    bool merged = false;
    bool mustQueue = false;
    for (const auto& queued : operations_) {
        if (queued->type() != ChurnOperation::kTypeAdd || queued == added) continue;
        if (queued->isSameNode(*added)) {
            // On the same node, a removal cancels the queued addition and a repeated addition
            // restarts it without its exclusions.
            if (added->type() == ChurnOperation::kTypeRemove) {
                queued->cancel();
            } else {
                queued->removeExclusions();
                queued->reset();
            }
            merged = true;
        } else if (queued->isParentNode(*added)) {
            // A folder removal inside a queued addition becomes one of its exclusions. A
            // single-file removal, or an addition inside it, cannot merge and is queued as well.
            if (added->type() == ChurnOperation::kTypeRemove && !isSingleFile(*added)) {
                queued->addExclusion(*added);
                merged = true;
            } else {
                mustQueue = true;
            }
        } else if (added->isParentNode(*queued)) {
            // The new operation lies above a queued one. The erasing above leaves only the head to
            // match here, and a ChurnFile is never a parent, so the head is moved onto the new
            // base.
            queued->removeExclusions();
            queued->resetBase(*added);
            merged = true;
        }
    }
    // An operation that merged nowhere, or that has to run on its own beside a parent, joins the
    // tail.
    if (!merged || mustQueue) operations_.push_back(added);
}

void ChurnMachine::removeCoveredOperations(const ChurnOperation& added) {
    const bool singleFile = isSingleFile(added);
    for (auto it = operations_.begin() + 1; it != operations_.end();) {
        const ChurnOperation& queued = **it;
        const bool covered = singleFile ? added.isSameNode(queued)
                                        : added.isParentNode(queued) || added.isSameNode(queued);
        it = covered ? operations_.erase(it) : it + 1;
    }
}

void ChurnMachine::runStep(std::vector<LotsOfFilesNotice>& notices) {
    // Holding a copy of the pointer keeps the operation alive after it is popped or moved.
    const OperationPtr head = operations_.front();
    noteHead(head, notices);
    const int result = processHead(*head);
    TestKillPoint::reach("churn-step-done");
    failures_ += head->takeFailures();
    if (UnreadablePaths unreadable = head->takeUnreadable(); !unreadable.empty()) {
        MutexLock guard(unreadableLock_);
        unreadable_.add(unreadable);
    }
    // A finished operation leaves the queue. A waiting one, or one with more work under aggressive
    // churn, moves to the back so that others get steps. Any other result keeps it at the head for
    // the next step.
    if (result == ChurnOperation::kStepDone) {
        operations_.pop_front();
    } else if (result == ChurnOperation::kStepWaiting ||
               (result == ChurnOperation::kStepMoreWork && aggressiveChurn_)) {
        operations_.pop_front();
        operations_.push_back(head);
    }
}

int ChurnMachine::processHead(ChurnOperation& head) {
    try {
        if (scanCache_) return head.processInScanCacheBatch(batchFor(*scanCache_), opsPerLock_);
        return head.processWithChurnStats(stats_, opsPerLock_);
    } catch (const std::exception& e) {
        // The uncommitted batch, this step's work included, was rolled back. The operation is
        // dropped rather than retried forever; the failure count tells the scan's owner that
        // the scan is incomplete.
        QVRLogError("Churn step failed for %s: %s", head.base().c_str(), e.what());
        ++failures_;
        return ChurnOperation::kStepDone;
    }
}

ScanCacheBatch& ChurnMachine::batchFor(ScanCache& cache) {
    // One batch lives across steps and passes, and a switch to a different cache commits the old
    // batch first.
    if (batch_ && &batch_->cache() != &cache) finishBatch();
    if (!batch_) batch_ = std::make_unique<ScanCacheBatch>(cache);
    return *batch_;
}

void ChurnMachine::finishBatch() {
    if (!batch_) return;
    try {
        batch_->commit(false);
    } catch (const std::exception& e) {
        QVRLogError("Churn steps could not be committed: %s", e.what());
        ++failures_;
    }
    // Dropped even after a failed commit, so the next step starts a new batch.
    batch_.reset();
}

void ChurnMachine::noteHead(const OperationPtr& head, std::vector<LotsOfFilesNotice>& notices) {
    const auto* setOperation = dynamic_cast<const ChurnSet*>(head.get());
    std::string item;
    if (setOperation) {
        const auto& set = setOperation->set();
        item = set->name();
        // Gives labels such as "Documents (12,345)". A count of 0 leaves only the name, and an
        // operation that is not a set leaves an empty label.
        if (set->count() > 0) item += " (" + withThousandsSeparators(set->count()) + ")";
        // reportedSets_ keeps each set to one notice, and reset() does not clear it.
        if (set->count() > kLotsOfFiles && reportedSets_.insert(set).second) {
            notices.push_back({set, head});
        }
    }
    MutexLock guard(lastChurnItemLock_);
    lastChurnItem_ = std::move(item);
}

void ChurnMachine::postUpdatedIfDue() {
    const auto now = Clock::now();
    // The first call always posts. Later calls post only after kUpdateInterval has passed since
    // the last Updated notification.
    if (lastUpdate_ && now - *lastUpdate_ <= kUpdateInterval) return;
    lastUpdate_ = now;
    post(ChurnUpdatedNotification);
}

void ChurnMachine::post(const char* name) {
    NotificationCenter::defaultCenter().post(name, this);
}

}  // namespace tavi
