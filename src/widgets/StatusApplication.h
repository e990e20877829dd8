#pragma once

#include <string>

#include "platform/desktop/XdgAutostart.h"
#include "widgets/StatusApplicationControl.h"

namespace tavi {

// The installed status application "tavi-status" beside the running program: its XDG autostart
// entry, a detached start by absolute path, and Quit over the session bus. A missing program
// is never added or started. Every failure is logged with its status.
class StatusApplication : public StatusApplicationControl {
  public:
    static constexpr char kProgramName[] = "tavi-status";

    // programPath: the status program; by default the one beside the running program.
    explicit StatusApplication(std::string programPath = defaultProgramPath());
    static std::string defaultProgramPath();

    bool isLoginItem() override;
    void setLoginItem(bool on) override;
    void launch() override;
    void quit() override;

  private:
    bool programExists() const;

    std::string programPath_;
    XdgAutostart autostart_;
};

}  // namespace tavi
