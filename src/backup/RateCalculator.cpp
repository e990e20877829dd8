/*
 * Turns byte samples into a rate: sample() stores the bytes and the seconds since the previous
 * sample in slot offset_, then advances offset_; rateForTimeInterval walks back from the newest
 * slot, summing both.
 */
#include "backup/RateCalculator.h"

#include <algorithm>
#include <stdexcept>

namespace tavi {

RateCalculator::Clock RateCalculator::steadyClock() {
    return [] { return std::chrono::steady_clock::now(); };
}

RateCalculator::RateCalculator(int32_t numSamples, Clock clock)
    : numSamples_(numSamples), clock_(std::move(clock)) {
    if (numSamples < 1) throw std::invalid_argument("a rate calculator needs at least one slot");
    samples_.resize(numSamples);
    times_.resize(numSamples);
    lastSampleTime_ = clock_();
}

void RateCalculator::sample(int64_t bytes) {
    auto now = clock_();
    samples_[offset_] = bytes;
    times_[offset_] = std::chrono::duration<double>(now - lastSampleTime_).count();
    offset_ = (offset_ + 1) % numSamples_;
    lastSampleTime_ = now;
}

void RateCalculator::reset() {
    std::fill(samples_.begin(), samples_.end(), 0);
    std::fill(times_.begin(), times_.end(), 0.0);
    offset_ = 0;
    lastSampleTime_ = clock_();
}

float RateCalculator::rateForTimeInterval(double seconds) const {
    double elapsed = 0.0;
    int64_t sum = 0;
    // Stops on reaching offset_, the oldest slot, so one slot is never read; with numSamples 1 the
    // rate is always 0. E.g. 1000-byte samples 0.5 s apart and seconds 1: two slots, 2000 / 1.0 =
    // 2000.
    for (int32_t i = previous(offset_); seconds > elapsed && i != offset_; i = previous(i)) {
        elapsed += times_[i];
        sum += samples_[i];
    }
    if (elapsed == 0.0) return 0;
    return static_cast<float>(sum) / static_cast<float>(elapsed);
}

}  // namespace tavi
