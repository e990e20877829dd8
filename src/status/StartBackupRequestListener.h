#pragma once

#include <functional>
#include <memory>

#include <sdbus-c++/TypeTraits.h>

namespace sdbus {
class IConnection;
}

namespace tavi {

class BusEventLoop;

// The configuration application's request to start a backup and show the status window: the
// session-bus signal "QVRStatusStartBackupAndShowWindowNotification" on the applications'
// interface (DesktopApplicationBus::kInterface), from any program of the session. The handler
// runs on the main thread's Qt loop, never after the listener is gone. Made and destroyed on
// the main thread; without a session bus, or once it went away, it listens to nothing (logged
// at debug level).
class StartBackupRequestListener {
  public:
    static constexpr char kSignalName[] = "QVRStatusStartBackupAndShowWindowNotification";

    explicit StartBackupRequestListener(std::function<void()> handler);
    ~StartBackupRequestListener();
    StartBackupRequestListener(const StartBackupRequestListener&) = delete;
    StartBackupRequestListener& operator=(const StartBackupRequestListener&) = delete;

    // Sends the request on the session bus, as the configuration application does; false
    // without a session bus.
    static bool post();

  private:
    const std::function<void()> handler_;
    const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<sdbus::IConnection> connection_;
    sdbus::Slot match_;
    std::unique_ptr<BusEventLoop> loop_;
};

}  // namespace tavi
