#pragma once

#include <string>

#include "platform/desktop/XdgAutostart.h"

namespace tavi {

// The status application's login item as the configuration application keeps it: its XDG
// autostart entry ("tavi-status.desktop"), which must start the status program installed beside
// this application. Every outcome is logged; failures are logged with their errno and never
// stop the caller. Main thread only.
class StatusLoginItem {
  public:
    // programPath: the status program this application ships with; when no executable file is
    // there, nothing is changed.
    explicit StatusLoginItem(std::string programPath);

    // At every start: an entry that starts another program is made to start ours. A missing
    // (or hidden) entry stays missing: the user turned the status application off.
    void verifyStatusInLoginItems();
    // At setup: adds the entry when there is none; an existing entry is left as it is.
    void addStatusToLoginItems();

  private:
    bool programExists() const;
    // The entry's Exec value into `exec`; false (logged) when the entry cannot be read twice.
    // ENOENT in `status` when there is no entry.
    bool readEntry(std::string& exec, int& status) const;

    std::string programPath_;
    XdgAutostart autostart_;
};

}  // namespace tavi
