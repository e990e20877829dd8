/*
 * Drives an sd-bus connection from a RunLoop. flush processes every pending request, then rearm
 * installs an fd source for the poll descriptor and events plus a timer for the connection's
 * timeout, and both call flush again. On an sdbus error, detach removes both and the connection is
 * served no more.
 */
#include "platform/bus/BusConnectionDriver.h"

#include <sdbus-c++/sdbus-c++.h>

#include "foundation/QVRLog.h"
#include "runtime/RunLoop.h"

namespace tavi {

BusConnectionDriver::BusConnectionDriver(sdbus::IConnection& connection, FailureHandler failed)
    : connection_(connection),
      failureHandler_(std::move(failed)),
      loop_(RunLoop::currentShared()) {
    // Flushing at construction dispatches what is already pending and arms the loop at once.
    flush();
}

BusConnectionDriver::~BusConnectionDriver() {
    detach();
}

void BusConnectionDriver::flush() {
    // sd-bus does not dispatch inside its own dispatch: a nested run of the loop leaves the
    // work to the outer call, which re-arms when it is done.
    if (failed_ || dispatching_) return;
    dispatching_ = true;
    try {
        while (connection_.processPendingRequest()) {
        }
        // The poll data is read after draining, because processing changes what the connection
        // waits for.
        rearm();
    } catch (const sdbus::Error& e) {
        // Setting the flag before the handler runs makes any flush it triggers return at once.
        failed_ = true;
        detach();
        if (failureHandler_) {
            failureHandler_(e.getMessage());
        } else {
            QVRLogError("The bus connection failed: %s", e.getMessage().c_str());
        }
    }
    dispatching_ = false;
}

void BusConnectionDriver::rearm() {
    sdbus::IConnection::PollData poll = connection_.getEventLoopPollData();
    // The fd source is replaced only when the descriptor or events changed.
    if (source_ == 0 || poll.fd != fd_ || poll.events != events_) {
        if (source_ != 0) loop_->removeFdSource(source_);
        fd_ = poll.fd;
        events_ = poll.events;
        source_ = loop_->addFdSource(fd_, events_, [this](short) { flush(); });
    }
    if (timer_ != 0) loop_->cancelTimer(timer_);
    timer_ = 0;
    if (auto wait = poll.getRelativeTimeout()) {
        // The wait count is divided by 1e6 for the loop, so 250000 becomes 0.25.
        timer_ = loop_->addTimer(static_cast<double>(wait->count()) / 1e6, false, [this] {
            // The id is cleared first, so the rearm inside flush does not cancel a timer that
            // already fired.
            timer_ = 0;
            flush();
        });
    }
}

void BusConnectionDriver::detach() {
    if (source_ != 0) loop_->removeFdSource(source_);
    if (timer_ != 0) loop_->cancelTimer(timer_);
    // The ids are zeroed, so the destructor's detach after a failure removes nothing twice.
    source_ = timer_ = 0;
}

}  // namespace tavi
