#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/ConfigAppShell.h"
#include "config/StatusLoginItem.h"
#include "config/SupportSite.h"
#include "model/Configuration.h"
#include "widgets/Alerts.h"
#include "widgets/UninstallCommand.h"

namespace tavi {

class QVRLogOpener;

// The configuration application's delegate: at launch it opens the log, repairs the status
// application's login item, makes sure state.db can be opened and shows the setup assistant
// (no account yet, or the last setup was cancelled) or the backup-selection window; its menu
// opens the history, the preferences, the readme and the uninstaller.
//
// A state.db that cannot be opened is told apart: when this user may not read or write the
// shared folder or the database (not a member of group tavi), a reset would not help, so an
// alert says how to fix it and the application ends; otherwise the corrupt-configuration alert
// runs and the configuration is asked once more.
//
// Main thread only. shell and alerts are not owned and outlive the controller.
class ConfigAppController {
  public:
    struct Context {
        ConfigAppShell* shell = nullptr;
        Alerts* alerts = nullptr;
        // A configuration, or nullptr when state.db cannot be opened.
        std::function<std::unique_ptr<Configuration>()> makeConfiguration;
        // Whether state.db's failure is this user's missing permission.
        std::function<bool()> configurationAccessDenied;
        // The status program shipped with this application.
        std::string statusProgramPath;
        // share/tavi/Readme.html; nothing when it is missing.
        std::optional<std::string> readmePath;
        // Where pkexec is looked for.
        std::string pkexecPath = UninstallCommand::kPkexecPath;
        SupportSite site;
        // The log file; "" keeps standard error as it is (tests).
        std::string logPath;
    };

    explicit ConfigAppController(Context context);
    ~ConfigAppController();

    // Names the main thread "main" and prepares it for calls from other threads; registers the
    // value transformers. Before any window is made.
    static void initialize();
    // The real check: the shared folder, or state.db in it, refuses this user.
    static bool configurationAccessDeniedForThisUser();

    void applicationDidFinishLaunching();
    void applicationWillTerminate();

    // Menu actions.
    void openHistory() { context_.shell->showHistoryWindow(); }
    void openPreferences() { context_.shell->showPreferences(); }
    void openBetaReleaseNotes();
    void uninstallTavi();

    void launchConfig() { context_.shell->showSelectionWindow(); }
    void launchSetupAssistant() { context_.shell->showSetupAssistant(); }
    void showDatabaseError();
    void showPermissionError();
    void verifyStatusInLoginItems();

  private:
    // A usable configuration after at most one alert and retry; nullptr when the application
    // must end.
    std::unique_ptr<Configuration> openConfiguration();
    void uninstallerFinished(int status);

    Context context_;
    std::unique_ptr<QVRLogOpener> logOpener_;
};

}  // namespace tavi
