#pragma once

#include <string>

namespace tavi {

// One program's entry in the user's XDG autostart folder ($XDG_CONFIG_HOME/autostart, by
// default ~/.config/autostart): the file "<entryName>.desktop", started by the session at login.
// Failures answer false and leave errno set; nothing is logged here.
class XdgAutostart {
  public:
    // entryName: a plain file name without ".desktop" (no "/").
    explicit XdgAutostart(std::string entryName);

    // The autostart folder of this user.
    static std::string autostartFolder();
    std::string entryPath() const;

    // True when the entry exists, is not hidden and starts `programPath`.
    bool startsProgram(const std::string& programPath) const;
    // Writes (or replaces) the entry so that it starts `programPath` with no arguments. The file
    // is written beside the entry and renamed over it, so a reader never sees half of it.
    bool add(const std::string& programPath, const std::string& displayName);
    // True when no entry is left (also when there was none).
    bool remove();

  private:
    std::string entryName_;
};

}  // namespace tavi
