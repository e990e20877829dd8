#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace tavi {

// Bytes per second over a sliding time window: a ring of byte samples, each
// with the time elapsed since the sample before it. The rings are allocated
// once; sample() writes one slot, and a rate reads the newest slots back to
// the window's length, at most numSamples - 1 of them.
//
// Not locked: the owner guards it (BackupWatcher does, with its lock).
class RateCalculator {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static Clock steadyClock();

    // numSamples must be at least 1 (std::invalid_argument otherwise).
    explicit RateCalculator(int32_t numSamples, Clock clock = steadyClock());

    // Records `bytes` (negative for bytes taken back) as of now.
    void sample(int64_t bytes);
    // Forgets every sample; the next one counts from now.
    void reset();
    // The newest samples' bytes divided by their time, taking samples until
    // their time reaches `seconds` (the one that reaches it counts, so the
    // window can run over by one sample's interval); 0 when no time elapsed.
    float rateForTimeInterval(double seconds) const;

  private:
    int32_t previous(int32_t index) const { return (index + numSamples_ - 1) % numSamples_; }

    std::vector<int64_t> samples_;
    std::vector<double> times_;  // seconds between a sample and the one before it
    int32_t numSamples_;
    int32_t offset_ = 0;  // the slot written next, which is also the oldest
    std::chrono::steady_clock::time_point lastSampleTime_;
    Clock clock_;
};

}  // namespace tavi
