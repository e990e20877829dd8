#pragma once

#include <functional>
#include <memory>

#include "foundation/Mutex.h"

namespace sdbus {
class IConnection;
class IProxy;
class UnixFd;
}  // namespace sdbus

namespace tavi {

class BusEventLoop;

// What a backup run holds of systemd-logind while it lasts: an "idle" inhibitor in "block"
// mode (the machine does not go to sleep for being idle) and a "sleep:shutdown" inhibitor in
// "delay" mode. When logind announces a sleep or a shutdown (PrepareForSleep or
// PrepareForShutdown with true), the run is cancelled and the delay inhibitor released at
// once, so the machine is not kept waiting for the run to wind down.
//
// Threading: made and destroyed on the run's thread. The announcements arrive on the
// connection's own event-loop thread ("logind"), which calls `cancelRun` and releases the
// delay under the object's lock; the destructor ends that thread before anything else goes.
// Losing the bus ends that thread only (logged): the run goes on.
class LogindPowerHold {
  public:
    // Both inhibitors taken over a system-bus connection of its own; nullptr (logged) when
    // logind cannot be reached or refuses.
    static std::unique_ptr<LogindPowerHold> take(std::function<void()> cancelRun);
    ~LogindPowerHold();
    LogindPowerHold(const LogindPowerHold&) = delete;
    LogindPowerHold& operator=(const LogindPowerHold&) = delete;

  private:
    explicit LogindPowerHold(std::function<void()> cancelRun);
    void start();
    void systemGoesDown(bool starting) EXCLUDES(delayMutex_);

    ANY_THREAD
    const std::function<void()> cancelRun_;

    OWNING_THREAD_ONLY
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> logind_;
    std::unique_ptr<sdbus::UnixFd> idleBlock_;
    std::unique_ptr<BusEventLoop> loop_;

    Mutex delayMutex_;
    std::unique_ptr<sdbus::UnixFd> delay_ GUARDED_BY(delayMutex_);
};

}  // namespace tavi
