#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavi {

// What ConfigAppController asks of the running application: its windows, the desktop and the
// end of the program. The Qt application implements it; tests record the calls. Main thread
// only.
class ConfigAppShell {
  public:
    virtual ~ConfigAppShell() = default;

    // Make the window (the history and preferences windows once per run) and bring it in front.
    virtual void showSetupAssistant() = 0;
    virtual void showSelectionWindow() = 0;
    virtual void showHistoryWindow() = 0;
    virtual void showPreferences() = 0;
    // Opens the file with the user's default application; false when that could not start.
    virtual bool openDocument(const std::string& path) = 0;
    // Starts the program (absolute path, arguments as given, no shell) without waiting;
    // `finished` gets its exit status (-1: it did not start or crashed) on the main thread.
    virtual void startProgram(const std::string& path, const std::vector<std::string>& arguments,
                              std::function<void(int)> finished) = 0;
    // The user's "QVRDontShowStatusInMenuBarKey" default.
    virtual bool dontShowStatusInMenuBar() = 0;
    // Ends the application once the current event has been handled.
    virtual void terminate() = 0;
};

}  // namespace tavi
