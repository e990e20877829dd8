#pragma once

namespace tavi {

// The status application as the General pane sees it: its autostart entry, and starting or
// quitting it. Failures are logged by the implementation. Main thread only.
class StatusApplicationControl {
  public:
    virtual ~StatusApplicationControl() = default;
    // Whether the status application starts at login.
    virtual bool isLoginItem() = 0;
    virtual void setLoginItem(bool on) = 0;
    virtual void launch() = 0;
    virtual void quit() = 0;
};

}  // namespace tavi
