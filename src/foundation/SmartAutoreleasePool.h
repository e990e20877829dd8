#pragma once

#include <cstdint>
#include <functional>

namespace tavi {

// Lets a long loop release what it gathered every N iterations: iterate()
// calls the drain hook on its 1st, (N+1)th, (2N+1)th, ... call.
class SmartAutoreleasePool {
  public:
    // Throws std::invalid_argument when iterations is 0 or less.
    explicit SmartAutoreleasePool(int iterations = 100, std::function<void()> drain = {});

    void iterate();

  private:
    int64_t iterations_;
    int64_t current_ = 0;
    std::function<void()> drain_;
};

}  // namespace tavi
