#pragma once

#include <functional>
#include <memory>
#include <string>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace tavi {

class BusEventLoop;

// A desktop application's hold on its session-bus name (DesktopApplicationBus): while the object
// lives the program owns the name, so a second copy finds the first, and serves Quit and Activate
// on DesktopApplicationBus::kObjectPath and kInterface. The name is requested without queueing.
//
// The handlers run on the bus connection's own thread and must hand anything else to the main
// thread themselves; they are not called any more once the object is gone. When the session
// bus goes away (its daemon ended) the program goes on with its windows: the loss is logged
// once as a warning, the handlers are not called any more and the name is gone, so a copy
// started later runs on its own.
class DesktopApplicationInstance {
  public:
    enum class Claim {
        Owned,           // this program now owns the name
        AlreadyRunning,  // another program owns it
        NoBus,           // no session bus: the program runs without a name
    };
    struct Handlers {
        std::function<void()> quit;
        std::function<void()> activate;
    };

    // Owns busName and serves the handlers; nullptr with `claim` saying why not. Failures are
    // logged at debug level.
    static std::unique_ptr<DesktopApplicationInstance> claim(const std::string& busName,
                                                             Handlers handlers, Claim& claim);
    // Stops serving; the name goes with the connection.
    ~DesktopApplicationInstance();
    DesktopApplicationInstance(const DesktopApplicationInstance&) = delete;
    DesktopApplicationInstance& operator=(const DesktopApplicationInstance&) = delete;

  private:
    DesktopApplicationInstance(const std::string& busName,
                               std::unique_ptr<sdbus::IConnection> connection,
                               std::unique_ptr<sdbus::IObject> object);

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::unique_ptr<BusEventLoop> loop_;
};

}  // namespace tavi
