/*
 * Runs an optional drain hook on the first iterate() call and then once every `iterations` calls,
 * so a long loop periodically releases what it gathered.
 */
#include "foundation/SmartAutoreleasePool.h"

#include <stdexcept>

namespace tavi {

SmartAutoreleasePool::SmartAutoreleasePool(int iterations, std::function<void()> drain)
    : iterations_(iterations), drain_(std::move(drain)) {
    if (iterations <= 0) {
        throw std::invalid_argument("SmartAutoreleasePool needs at least one iteration");
    }
}

void SmartAutoreleasePool::iterate() {
    // Because the check runs before the increment, iterations 3 drains on calls 1, 4 and 7, when
    // current_ is 0, 3 and 6; an empty hook is skipped but still counted.
    if (current_ % iterations_ == 0 && drain_) drain_();
    ++current_;
}

}  // namespace tavi
