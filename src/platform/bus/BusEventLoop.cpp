#include "platform/bus/BusEventLoop.h"

#include <sdbus-c++/sdbus-c++.h>

#include <exception>

#include "foundation/ThreadUtilities.h"

namespace tavi {

BusEventLoop::BusEventLoop(sdbus::IConnection& connection, std::string threadName,
                           LostHandler lost)
    : connection_(connection), threadName_(std::move(threadName)), lost_(std::move(lost)) {
    thread_ = std::thread([this] { serve(); });
}

BusEventLoop::~BusEventLoop() {
    // A request to leave made before the loop was entered still ends it.
    connection_.leaveEventLoop();
    thread_.join();
}

void BusEventLoop::serve() {
    setThreadName(threadName_);
    try {
        connection_.enterEventLoop();
    } catch (const sdbus::Error& e) {
        if (lost_) lost_(e.getMessage());
    } catch (const std::exception& e) {
        // Memory ran out in a handler: the connection is served no more, as if it were lost.
        if (lost_) lost_(e.what());
    }
}

}  // namespace tavi
