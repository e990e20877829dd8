#pragma once

#include <condition_variable>
#include <functional>
#include <string>
#include <thread>

#include "foundation/Mutex.h"

namespace tavi {

// Runs one job at a time on a thread of its own, so that a stage of a
// stream chain can digest or write one buffer while the caller fills the
// next. The thread starts with the first job. Each job runs at the priority
// its starting thread was last given (ThreadPriority.h), so the work handed
// off follows the reading thread into and out of the background.
//
// A job that throws does not take the process down: the exception is logged
// at error level with the name of the thread that handed the job over, and
// the worker has failed from then on: it runs no further job, and start() and
// wait() answer false. A thread that cannot be started fails it the same way.
//
// Threads: start() and wait() are for the one thread that drives the stream
// chain; the destructor waits for the running job.
class AsyncWorker {
  public:
    AsyncWorker() = default;
    // Waits for the running job, then ends the thread.
    ~AsyncWorker();
    AsyncWorker(const AsyncWorker&) = delete;
    AsyncWorker& operator=(const AsyncWorker&) = delete;

    // Waits until the previous job has finished, then starts this one. False,
    // with the job dropped, once a job has thrown.
    bool start(std::function<void()> job) EXCLUDES(mutex_);
    // Returns once no job is running: true, or false once a job has thrown.
    // Everything the finished jobs wrote is visible to the caller afterwards.
    bool wait() EXCLUDES(mutex_);

  private:
    struct Job {
        std::function<void()> work;
        bool inBackground = false;
        std::string owner;  // name of the thread that handed it over
    };

    // inBackground: the priority the thread starts with.
    void run(bool inBackground) EXCLUDES(mutex_);
    // False when the job threw (logged).
    static bool runJob(const Job& job);

    Mutex mutex_;
    std::condition_variable changed_;
    // The job being run, or waiting to be; empty work when there is none.
    Job job_ GUARDED_BY(mutex_);
    bool failed_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    OWNING_THREAD_ONLY std::thread thread_;
};

}  // namespace tavi
