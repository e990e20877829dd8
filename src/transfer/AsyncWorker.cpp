/*
 * Runs jobs one at a time on a worker thread that starts with the first job. `job_` under `mutex_`
 * is a single slot: `start()` waits for it to be empty and fills it, and the thread copies it,
 * runs the copy outside the lock, and only then clears it. So both `start()` and `wait()` block
 * until the previous job has finished. `failed_` never resets once set, and `changed_` is notified
 * after every change to `job_`, `failed_` or `stopping_`.
 */
#include "transfer/AsyncWorker.h"

#include <exception>
#include <system_error>
#include <utility>

#include "foundation/QVRLog.h"
#include "foundation/ThreadUtilities.h"
#include "transfer/ThreadPriority.h"

namespace tavi {

AsyncWorker::~AsyncWorker() {
    // A worker whose first `start()` never made a thread has nothing to stop or join.
    if (!thread_.joinable()) return;
    {
        MutexLock lock(mutex_);
        // Letting a queued or running job finish first means the destructor never drops work
        // already handed over.
        lock.wait(changed_, [this]() REQUIRES(mutex_) { return !job_.work; });
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool AsyncWorker::start(std::function<void()> work) {
    {
        MutexLock lock(mutex_);
        lock.wait(changed_, [this]() REQUIRES(mutex_) { return !job_.work; });
        if (failed_) return false;
        // The priority and thread name are captured here, on the handing thread, because `run()`
        // only sees the copy.
        job_ = Job{std::move(work), currentThreadInBackground(), threadName()};
    }
    if (!thread_.joinable()) {
        // A new thread inherits its creator's priority.
        bool inherited = currentThreadInBackground();
        try {
            thread_ = std::thread([this, inherited] { run(inherited); });
        } catch (const std::system_error& e) {
            // No thread to be had: the worker fails as after a throwing job.
            QVRLogError("Could not start the worker thread: %s", e.what());
            {
                MutexLock lock(mutex_);
                job_ = Job{};
                failed_ = true;
            }
            changed_.notify_all();
            return false;
        }
    }
    changed_.notify_all();
    return true;
}

bool AsyncWorker::wait() {
    MutexLock lock(mutex_);
    lock.wait(changed_, [this]() REQUIRES(mutex_) { return !job_.work; });
    return !failed_;
}

void AsyncWorker::run(bool inBackground) {
    for (;;) {
        Job job;
        {
            MutexLock lock(mutex_);
            lock.wait(changed_, [this]() REQUIRES(mutex_) { return job_.work || stopping_; });
            // The destructor sets `stopping_` only once the slot is empty, so the thread never
            // exits with a job left in it.
            if (!job_.work) return;
            // job_ stays set while the job runs: it is what start() and wait() wait on.
            job = job_;
        }
        if (job.inBackground != inBackground) {
            inBackground = job.inBackground;
            setCurrentThreadBackgroundPriority(inBackground);
        }
        const bool ran = runJob(job);
        {
            MutexLock lock(mutex_);
            job_ = Job{};
            // `failed_` is set in the same locked step that empties the slot, so a `wait()` woken
            // by the clear already sees the failure.
            if (!ran) failed_ = true;
        }
        changed_.notify_all();
    }
}

bool AsyncWorker::runJob(const Job& job) {
    try {
        job.work();
        return true;
    } catch (const std::exception& e) {
        QVRLogError("A job of thread \"%s\" ended by an exception: %s", job.owner.c_str(),
                    e.what());
    } catch (...) {
        QVRLogError("A job of thread \"%s\" ended by an exception", job.owner.c_str());
    }
    return false;
}

}  // namespace tavi
