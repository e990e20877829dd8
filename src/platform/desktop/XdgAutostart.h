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

    // The entry's Exec value: 0 when the entry exists and is not hidden; ENOENT when there is
    // none (a hidden entry counts as none); another errno when it cannot be read.
    int readExec(std::string& exec) const;
    // True when the entry exists, is not hidden and starts `programPath`, and only while it is
    // there (TryExec names it).
    bool startsProgram(const std::string& programPath) const;
    // Writes (or replaces) the entry so that it starts `programPath` with no arguments, and
    // nothing once that program is gone (TryExec). The file is written beside the entry and
    // renamed over it, so a reader never sees half of it.
    bool add(const std::string& programPath, const std::string& displayName);
    // True when no entry is left (also when there was none).
    bool remove();

  private:
    // The entry's text, as readExec answers.
    int readEntry(std::string& contents) const;

    std::string entryName_;
};

}  // namespace tavi
