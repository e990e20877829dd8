/*
 * Runs each scheduled function once, after a delay, on its own single-shot QTimer. Each timer is
 * tracked by id in timers_ until it fires or is cancelled.
 */
#include "widgets/QtDelayedCalls.h"

#include <QTimer>
#include <cmath>

namespace tavi {

QtDelayedCalls::~QtDelayedCalls() {
    for (auto& [id, timer] : timers_) delete timer;
}

uint64_t QtDelayedCalls::schedule(double seconds, std::function<void()> fn) {
    uint64_t id = nextId_++;
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    // The lookup drops a timeout whose id was already cancelled. The timer is freed with
    // deleteLater because it is still emitting, and its entry is erased before fn runs.
    QObject::connect(timer, &QTimer::timeout, [this, id, fn = std::move(fn)] {
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        it->second->deleteLater();
        timers_.erase(it);
        fn();
    });
    timers_[id] = timer;
    // The delay is rounded to milliseconds: 0.2504 s becomes 250 ms.
    timer->start(static_cast<int>(std::lround(seconds * 1000)));
    return id;
}

void QtDelayedCalls::cancel(uint64_t id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    delete it->second;
    timers_.erase(it);
}

}  // namespace tavi
