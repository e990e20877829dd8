#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "widgets/DelayedCalls.h"

namespace tavi {

// Delayed calls on a clock of the test's own: advance() runs every call that falls due, in
// order of time, calls scheduled meanwhile included, and records when each ran.
class ClockCalls : public DelayedCalls {
  public:
    uint64_t schedule(double seconds, std::function<void()> fn) override {
        pending_[nextId_] = {time + seconds, std::move(fn)};
        return nextId_++;
    }
    void cancel(uint64_t id) override { pending_.erase(id); }
    void advance(double seconds) {
        const double end = time + seconds;
        for (auto next = earliestDue(end); next != pending_.end(); next = earliestDue(end)) {
            time = next->second.first;
            auto fn = std::move(next->second.second);
            pending_.erase(next);
            ranAt.push_back(time);
            fn();
        }
        time = end;
    }
    size_t pendingCount() const { return pending_.size(); }

    double time = 0;
    std::vector<double> ranAt;

  private:
    using Pending = std::map<uint64_t, std::pair<double, std::function<void()>>>;
    Pending::iterator earliestDue(double end) {
        auto next = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->second.first <= end &&
                (next == pending_.end() || it->second.first < next->second.first)) {
                next = it;
            }
        }
        return next;
    }

    uint64_t nextId_ = 1;
    Pending pending_;
};

}  // namespace tavi
