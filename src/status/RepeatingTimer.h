#pragma once

#include <cstdint>
#include <functional>

namespace tavi {

class DelayedCalls;

// A repeating timer over one-shot delayed calls (so a fake clock drives it in tests): once
// started it calls tick every `seconds` until stopped. Starting a running timer changes
// nothing. tick may stop or restart the timer. Main thread only; the delayed calls outlive it.
class RepeatingTimer {
  public:
    RepeatingTimer(DelayedCalls& calls, double seconds, std::function<void()> tick);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void start();
    void stop();
    bool isRunning() const { return pending_ != 0; }

  private:
    void fire();

    DelayedCalls& calls_;
    const double seconds_;
    const std::function<void()> tick_;
    uint64_t pending_ = 0;
};

}  // namespace tavi
