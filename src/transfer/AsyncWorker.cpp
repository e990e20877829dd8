#include "transfer/AsyncWorker.h"

#include <utility>

#include "transfer/ThreadPriority.h"

namespace tavi {

AsyncWorker::~AsyncWorker() {
    if (!thread_.joinable()) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !job_; });
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void AsyncWorker::start(std::function<void()> job) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !job_; });
        job_ = std::move(job);
        jobInBackground_ = currentThreadInBackground();
    }
    if (!thread_.joinable()) {
        // A new thread inherits its creator's priority.
        bool inherited = currentThreadInBackground();
        thread_ = std::thread([this, inherited] { run(inherited); });
    }
    changed_.notify_all();
}

void AsyncWorker::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !job_; });
}

void AsyncWorker::run(bool inBackground) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return job_ || stopping_; });
        if (!job_) return;
        if (jobInBackground_ != inBackground) {
            inBackground = jobInBackground_;
            setCurrentThreadBackgroundPriority(inBackground);
        }
        lock.unlock();
        job_();
        lock.lock();
        job_ = nullptr;
        changed_.notify_all();
    }
}

}  // namespace tavi
