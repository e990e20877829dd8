#pragma once

#include <functional>
#include <string>
#include <thread>

namespace sdbus {
class IConnection;
}

namespace tavi {

// Serves an sd-bus connection on a thread of its own, as IConnection::enterEventLoopAsync
// does, except that losing the connection (the bus daemon stopped or restarted under the
// program) ends the thread instead of the process: sdbus-c++ raises from its loop, and an
// exception that leaves a thread terminates the program.
//
// Threads: made and destroyed on one thread. The connection's handlers and `lost` run on the
// loop's thread; `lost` runs at most once, with the bus's reason, and nothing more is
// dispatched after it. The destructor leaves the loop and joins its thread, so it must go
// before the connection and the objects its handlers use; after a loss it only joins.
class BusEventLoop {
  public:
    using LostHandler = std::function<void(const std::string& reason)>;

    // Starts serving at once. `threadName` names the loop's thread in the log.
    BusEventLoop(sdbus::IConnection& connection, std::string threadName, LostHandler lost);
    ~BusEventLoop();
    BusEventLoop(const BusEventLoop&) = delete;
    BusEventLoop& operator=(const BusEventLoop&) = delete;

  private:
    void serve();

    sdbus::IConnection& connection_;
    const std::string threadName_;
    const LostHandler lost_;
    std::thread thread_;
};

}  // namespace tavi
