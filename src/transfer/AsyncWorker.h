#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tavi {

// Runs one job at a time on a thread of its own, so that a stage of a
// stream chain can digest or write one buffer while the caller fills the
// next. The thread starts with the first job. Each job runs at the priority
// its starting thread was last given (ThreadPriority.h), so the work handed
// off follows the reading thread into and out of the background.
class AsyncWorker {
  public:
    AsyncWorker() = default;
    // Waits for the running job, then ends the thread.
    ~AsyncWorker();
    AsyncWorker(const AsyncWorker&) = delete;
    AsyncWorker& operator=(const AsyncWorker&) = delete;

    // Waits until the previous job has finished, then starts this one.
    void start(std::function<void()> job);
    // Returns once no job is running. Everything the finished jobs wrote is
    // visible to the caller afterwards.
    void wait();

  private:
    // inBackground: the priority the thread starts with.
    void run(bool inBackground);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool jobInBackground_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavi
