#pragma once

#include <cstdint>
#include <memory>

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
// it can. A connection that fails is logged once and no longer served.
class BusConnectionDriver {
  public:
    explicit BusConnectionDriver(sdbus::IConnection& connection);
    ~BusConnectionDriver();
    BusConnectionDriver(const BusConnectionDriver&) = delete;
    BusConnectionDriver& operator=(const BusConnectionDriver&) = delete;

    // Dispatches what is pending and waits for what the connection needs next.
    void flush();

  private:
    void rearm();
    void detach();

    sdbus::IConnection& connection_;
    std::shared_ptr<RunLoop> loop_;
    uint64_t source_ = 0;
    uint64_t timer_ = 0;
    int fd_ = -1;
    short events_ = 0;
    bool failed_ = false;
    bool dispatching_ = false;
};

}  // namespace tavi
