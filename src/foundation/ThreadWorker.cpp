#include "foundation/ThreadWorker.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/QVRLog.h"
#include "foundation/QVRSpinLock.h"
#include "foundation/ThreadUtilities.h"
#include "runtime/RunLoop.h"

namespace tavi {

// Shared by the starting thread, the waiting threads and the worker's thread, which may outlive
// the ThreadWorker object.
struct ThreadWorker::StateInternal {
    mutable QVRSpinLock lock;
    int state GUARDED_BY(lock) = StateNew;
    int result GUARDED_BY(lock) = 0;
    // Set with the result. Kept apart from state because a cancel after the
    // hook returned replaces state 3, and wait() must still end.
    bool hookReturned GUARDED_BY(lock) = false;

    Mutex waitersMutex;
    std::vector<std::shared_ptr<RunLoop>> waiters GUARDED_BY(waitersMutex);

    void set(int s) EXCLUDES(lock) {
        QVRSpinLockGuard guard(lock);
        state = s;
    }
    bool done() const EXCLUDES(lock) {
        QVRSpinLockGuard guard(lock);
        return hookReturned;
    }
};

namespace {
// The state of the worker that runs on this thread, if any.
thread_local std::shared_ptr<void> currentWorkerState;
}  // namespace

ThreadWorker::ThreadWorker() : state_(std::make_shared<StateInternal>()) {}

ThreadWorker::~ThreadWorker() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void ThreadWorker::start() {
    {
        QVRSpinLockGuard guard(state_->lock);
        if (state_->state != StateNew || thread_.joinable()) {
            throw std::logic_error("ThreadWorker started twice");
        }
        state_->state = StateStarted;
    }
    thread_ = std::thread([this] { startThread(); });
}

void ThreadWorker::startThread() {
    currentWorkerState = state_;
    state_->set(StateRunning);
    const int value = runHook();
    {
        QVRSpinLockGuard guard(state_->lock);
        state_->result = value;
        state_->hookReturned = true;
        state_->state = StateFinished;
    }
    std::vector<std::shared_ptr<RunLoop>> waiters;
    {
        MutexLock guard(state_->waitersMutex);
        waiters.swap(state_->waiters);
    }
    // Wake the waiting threads now rather than at the end of their slice.
    for (const auto& loop : waiters) loop->post([] {});
}

int ThreadWorker::runHook() {
    try {
        return doThread();
    } catch (const std::exception& e) {
        QVRLogError("Worker thread \"%s\" ended by an exception: %s", threadName().c_str(),
                    e.what());
    } catch (...) {
        QVRLogError("Worker thread \"%s\" ended by an exception", threadName().c_str());
    }
    return kResultFailed;
}

int ThreadWorker::wait() {
    {
        MutexLock guard(state_->waitersMutex);
        state_->waiters.push_back(RunLoop::currentShared());
    }
    auto& loop = RunLoop::current();
    while (!state_->done()) {
        loop.runOnce(RunLoop::Clock::now() + std::chrono::milliseconds(100));
    }
    return result();
}

int ThreadWorker::state() const {
    QVRSpinLockGuard guard(state_->lock);
    return state_->state;
}

int ThreadWorker::result() const {
    QVRSpinLockGuard guard(state_->lock);
    return state_->result;
}

void ThreadWorker::cancel() {
    state_->set(StateCancelled);
}

bool ThreadWorker::currentThreadCancelled() {
    auto state = std::static_pointer_cast<StateInternal>(currentWorkerState);
    if (!state) return false;
    QVRSpinLockGuard guard(state->lock);
    return state->state == StateCancelled;
}

}  // namespace tavi
