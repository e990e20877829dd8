#pragma once

#include <memory>

#include <sdbus-c++/TypeTraits.h>

namespace sdbus {
class IConnection;
}

namespace tavi {

class BusEventLoop;

// Reposts the backup service's signal QVRLogFileRotatedNotification as the local
// notification of that name for as long as it lives, so the program's log opener reopens
// the shared log file at once. The bus delivers only the broadcasts of the owner of the
// service's name (a stray signal addressed to this connection would only reopen the log). It
// keeps a connection to the system bus and a bus thread of its own; the local notification is
// posted on that thread, with the listener as its object, so that a service in the same
// process does not send it out again. Losing the bus ends the thread, not the program.
class LogRotationListener {
  public:
    // Raises QVRException (named after the bus error) without a system bus.
    LogRotationListener();
    ~LogRotationListener();
    LogRotationListener(const LogRotationListener&) = delete;
    LogRotationListener& operator=(const LogRotationListener&) = delete;

  private:
    std::unique_ptr<sdbus::IConnection> connection_;
    sdbus::Slot match_;
    std::unique_ptr<BusEventLoop> loop_;
};

}  // namespace tavi
