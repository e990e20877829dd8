#pragma once

#include <QObject>
#include <map>

#include "widgets/DelayedCalls.h"

class QTimer;

namespace tavi {

// Delayed calls on Qt timers of the main thread. Pending calls are dropped with the object.
class QtDelayedCalls : public DelayedCalls {
  public:
    ~QtDelayedCalls() override;
    uint64_t schedule(double seconds, std::function<void()> fn) override;
    void cancel(uint64_t id) override;

  private:
    uint64_t nextId_ = 1;
    std::map<uint64_t, QTimer*> timers_;
};

}  // namespace tavi
