#include "status/RepeatingTimer.h"

#include "widgets/DelayedCalls.h"

namespace tavi {

RepeatingTimer::RepeatingTimer(DelayedCalls& calls, double seconds, std::function<void()> tick)
    : calls_(calls), seconds_(seconds), tick_(std::move(tick)) {}

RepeatingTimer::~RepeatingTimer() {
    stop();
}

void RepeatingTimer::start() {
    if (isRunning()) return;
    pending_ = calls_.schedule(seconds_, [this] { fire(); });
}

void RepeatingTimer::stop() {
    if (!isRunning()) return;
    calls_.cancel(pending_);
    pending_ = 0;
}

// The next tick is set before this one runs, so a tick that stops the timer stops it for good.
void RepeatingTimer::fire() {
    pending_ = calls_.schedule(seconds_, [this] { fire(); });
    tick_();
}

}  // namespace tavi
