#pragma once

#include <chrono>
#include <memory>

#include "backup/RateCalculator.h"

namespace tavi {

// A steady clock that moves only when told to.
class FakeClock {
  public:
    RateCalculator::Clock function() const {
        return [now = now_] { return *now; };
    }
    void advance(double seconds) {
        *now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
    }

  private:
    std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
        std::make_shared<std::chrono::steady_clock::time_point>();
};

}  // namespace tavi
