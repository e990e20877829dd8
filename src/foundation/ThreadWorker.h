#pragma once

#include <memory>
#include <thread>

#include "foundation/ThreadSafety.h"

namespace tavi {

// Runs the subclass hook doThread() on a thread of its own and lets the
// starting thread wait for its integer result while it keeps serving its own
// run loop. A worker is started once; destroy it only after its hook has
// returned (wait() first).
//
// Threads: start() and the destructor belong to the thread that made the
// worker; wait() serves the calling thread's run loop; state(), result() and
// cancel() may be called from any thread.
//
// A hook that throws does not take the process down: the exception is logged
// at error level on the worker's thread, with the thread's name, and the
// worker finishes with kResultFailed, which wait() answers.
class ThreadWorker {
  public:
    // The result of a hook that ended by an exception ("Client error").
    static constexpr int kResultFailed = -17;

    enum State : int {
        StateNew = 0,
        StateStarted = 1,
        StateRunning = 2,
        StateFinished = 3,
        StateCancelled = 4,
    };

    ThreadWorker();
    virtual ~ThreadWorker();
    ThreadWorker(const ThreadWorker&) = delete;
    ThreadWorker& operator=(const ThreadWorker&) = delete;

    // Throws std::logic_error when the worker was already started.
    void start();
    // Serves the calling thread's run loop in 0.1 s slices until the hook has
    // returned, then answers its result. A cancel after the hook returned
    // does not keep it waiting.
    int wait();

    int state() const;
    bool finished() const { return state() == StateFinished; }
    bool cancelled() const { return state() == StateCancelled; }
    // The hook's result; 0 until it returns.
    int result() const;
    // Marks the worker cancelled; the hook itself is not interrupted.
    void cancel();

    // Whether the calling thread is a worker's thread and that worker is
    // cancelled; false on any other thread.
    static bool currentThreadCancelled();

  protected:
    virtual int doThread() = 0;

  private:
    struct StateInternal;

    void startThread();
    int runHook();

    // Shared with the worker's thread, which may outlive this object.
    ANY_THREAD const std::shared_ptr<StateInternal> state_;
    OWNING_THREAD_ONLY std::thread thread_;
};

}  // namespace tavi
