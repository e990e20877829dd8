#pragma once

#include <condition_variable>
#include <functional>

#include "foundation/Mutex.h"
#include "foundation/ThreadSafety.h"

class QObject;

namespace tavi {

// Work that other threads hand to the main thread, where it runs between Qt's events as a queued
// call on a context object (and is dropped with it). A thread that waits for its call is let go
// at once when the owner closes this object, so the owner can always join its threads: after
// close() nothing queued or posted runs any more.
class MainThreadCalls {
  public:
    // context: lives on the main thread and outlives this object.
    explicit MainThreadCalls(QObject* context) : context_(context) {}

    // Any thread; returns at once.
    void post(std::function<void()> fn) EXCLUDES(mutex_);
    // Any thread but the main one: true once fn has run there, false when closed first.
    bool postAndWait(std::function<void()> fn) EXCLUDES(mutex_);
    // Main thread.
    void close() EXCLUDES(mutex_);

  private:
    struct Call {
        std::function<void()> fn;
        bool done = false;
    };

    void queue(std::shared_ptr<Call> call) REQUIRES(mutex_);
    void run(const std::shared_ptr<Call>& call) EXCLUDES(mutex_);

    QObject* const context_;
    Mutex mutex_;
    std::condition_variable finished_;
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace tavi
