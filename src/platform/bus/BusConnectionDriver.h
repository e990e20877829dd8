#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sdbus {
class IConnection;
}

namespace tavi {

class RunLoop;

// Serves an sd-bus connection from the run loop of the thread that makes the driver: the
// connection's socket and its time-out become a source and a timer of that loop, so calls,
// replies and signals are dispatched there, one at a time. sd-bus is single-threaded: while
// the driver lives nothing else may process the connection, and other threads hand their
// work to this one.
//
// Owning thread only. After sending on the connection outside a dispatch (a signal from a
// posted call), call flush(): what the socket did not take at once then goes out as soon as
// it can. A connection that fails (the bus went away) is no longer served: `failed` is
// called once with the reason, on the owning thread, and decides what follows (it must not destroy the driver); without it
// the failure is logged.
class BusConnectionDriver {
  public:
    using FailureHandler = std::function<void(const std::string& reason)>;

    explicit BusConnectionDriver(sdbus::IConnection& connection, FailureHandler failed = {});
    ~BusConnectionDriver();
    BusConnectionDriver(const BusConnectionDriver&) = delete;
    BusConnectionDriver& operator=(const BusConnectionDriver&) = delete;

    // Dispatches what is pending and waits for what the connection needs next.
    void flush();

  private:
    void rearm();
    void detach();

    sdbus::IConnection& connection_;
    const FailureHandler failureHandler_;
    std::shared_ptr<RunLoop> loop_;
    uint64_t source_ = 0;
    uint64_t timer_ = 0;
    int fd_ = -1;
    short events_ = 0;
    bool failed_ = false;
    bool dispatching_ = false;
};

}  // namespace tavi
