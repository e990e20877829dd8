#pragma once

#include <cstdint>
#include <functional>

namespace tavi {

// One-shot timers on the main thread, so controllers can be driven by a fake clock in tests.
class DelayedCalls {
  public:
    virtual ~DelayedCalls() = default;
    // Runs fn once, seconds from now, on the main thread. Ids are never 0.
    virtual uint64_t schedule(double seconds, std::function<void()> fn) = 0;
    // A call that ran, was cancelled or never existed is ignored.
    virtual void cancel(uint64_t id) = 0;
};

}  // namespace tavi
