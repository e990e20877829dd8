/*
 * Runs closures on the main thread as queued Qt calls on the context object. A mutex-guarded
 * closed flag is checked before each call runs, and a condition variable wakes waiters whenever a
 * call finishes or close() is called.
 */
#include "restore/MainThreadCalls.h"

#include <QMetaObject>
#include <QObject>

namespace tavi {

void MainThreadCalls::queue(std::shared_ptr<Call> call) {
    QMetaObject::invokeMethod(
        context_, [this, call = std::move(call)] { run(call); }, Qt::QueuedConnection);
}

void MainThreadCalls::run(const std::shared_ptr<Call>& call) {
    {
        MutexLock lock(mutex_);
        // A call already queued when close() ran is skipped here rather than run.
        if (closed_) return;
    }
    call->fn();
    {
        MutexLock lock(mutex_);
        call->done = true;
    }
    finished_.notify_all();
}

void MainThreadCalls::post(std::function<void()> fn) {
    MutexLock lock(mutex_);
    if (!closed_) queue(std::make_shared<Call>(Call{std::move(fn)}));
}

bool MainThreadCalls::postAndWait(std::function<void()> fn) {
    auto call = std::make_shared<Call>(Call{std::move(fn)});
    MutexLock lock(mutex_);
    if (closed_) return false;
    queue(call);
    // Wakes when this call is done or when close() comes first.
    lock.wait(finished_, [&]() NO_THREAD_SAFETY_ANALYSIS { return call->done || closed_; });
    // False when close() let the waiter go before the call ran.
    return call->done;
}

void MainThreadCalls::close() {
    {
        MutexLock lock(mutex_);
        closed_ = true;
    }
    finished_.notify_all();
}

}  // namespace tavi
