#pragma once

#include <string>

namespace tavi {

// The session-bus names of the desktop applications. Each application owns its name while it
// runs (so a second copy finds the first; DesktopApplicationInstance) and serves Quit and Activate
// on kObjectPath and kInterface, which other applications call instead of signalling processes by
// name.
class DesktopApplicationBus {
  public:
    static constexpr char kRestoreApplicationName[] = "com.ostrevane.Tavi.Restore";
    static constexpr char kStatusApplicationName[] = "com.ostrevane.Tavi.Status";
    static constexpr char kDecryptApplicationName[] = "com.ostrevane.Tavi.Decrypt";
    static constexpr char kObjectPath[] = "/com/ostrevane/Tavi/Application";
    static constexpr char kInterface[] = "com.ostrevane.Tavi.Application";

    // Asks the application that owns busName to quit and waits up to 5 s for its answer.
    // 0 when it answered; 1 when no program owns the name; 2 when there is no session bus or
    // the call failed otherwise.
    static int quit(const std::string& busName);
    // Asks it to bring its window to the front, with the same answers.
    static int activate(const std::string& busName);

  private:
    static int call(const std::string& busName, const char* method);
};

}  // namespace tavi
