/*
 * Runs the configuration application's launch and its menu actions. At launch it opens the log,
 * may check the status login item, and opens the configuration with at most one retry. It then
 * picks the setup assistant or the selection window from the stored username and a setting. A
 * configuration that will not open is first tested for missing permission, which ends the
 * application after an alert. Any other failure shows the corruption alert and tries once more.
 * Uninstalling asks for confirmation, checks that the privilege tool can run, starts it and ends
 * the application when UninstallCommand says it finished.
 */
#include "config/ConfigAppController.h"

#include <unistd.h>

#include "foundation/AppPaths.h"
#include "foundation/ConfigurationDatabase.h"
#include "foundation/InterThreadMessaging.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/QVRLogOpener.h"
#include "foundation/ThreadUtilities.h"
#include "model/SettingsKeys.h"
#include "widgets/ValueTransformer.h"

namespace tavi {

ConfigAppController::ConfigAppController(Context context) : context_(std::move(context)) {}

ConfigAppController::~ConfigAppController() = default;

void ConfigAppController::initialize() {
    setThreadName("main");
    prepareForInterThreadMessages();
    ValueTransformer::registerKitTransformers();
}

bool ConfigAppController::configurationAccessDeniedForThisUser() {
    return applicationSupportRefusesThisUser(ConfigurationDatabase::kFileName);
}

void ConfigAppController::applicationDidFinishLaunching() {
    // Opened first, so "Starting" and every later error reach the file.
    if (!context_.logPath.empty()) logOpener_ = std::make_unique<QVRLogOpener>(context_.logPath);
    QVRLog("Starting");
    // Checked before the configuration is opened, so it runs even when the application then ends
    // for a bad database.
    if (!context_.shell->dontShowStatusInMenuBar()) verifyStatusInLoginItems();
    std::unique_ptr<Configuration> configuration = openConfiguration();
    if (!configuration) {
        // openConfiguration() has already shown the alert. terminate() only queues the end, so the
        // return is still needed.
        context_.shell->terminate();
        return;
    }
    bool runAssistant = false;
    try {
        std::optional<std::string> username = configuration->username();
        // No username or an empty one means setup never finished, and the setting forces the
        // assistant again.
        runAssistant = !username || username->empty() ||
                       configuration->boolSettingForKey(QVRSetupRunAssistantOnNextLaunchKey);
    } catch (const QVRException& e) {
        // The file opened but its settings cannot be read: as damaged as a file that does not
        // open, and the assistant writes them afresh.
        QVRLogError("Could not read the configuration: %s", e.what());
        runAssistant = true;
    }
    if (runAssistant) {
        launchSetupAssistant();
    } else {
        launchConfig();
    }
}

std::unique_ptr<Configuration> ConfigAppController::openConfiguration() {
    std::unique_ptr<Configuration> configuration = context_.makeConfiguration();
    if (configuration) return configuration;
    // Asked only after a failure; with no callback set, every failure is treated as damage.
    if (context_.configurationAccessDenied && context_.configurationAccessDenied()) {
        showPermissionError();
        QVRLogError("Could not open configuration database: permission denied, exiting");
        return nullptr;
    }
    // The alert runs before the second try, and that try's result is returned as it is; there is
    // never a third attempt.
    showDatabaseError();
    configuration = context_.makeConfiguration();
    if (!configuration) QVRLogError("Could not create new configuration database, exiting");
    return configuration;
}

void ConfigAppController::applicationWillTerminate() {
    QVRLog("Exiting");
}

void ConfigAppController::showDatabaseError() {
    QVRLog("Showing database error alert");
    // The text names the support address and the log file's path, so the user can send the log.
    context_.alerts->runAlert(
        "database", "Corrupt configuration file",
        "Unfortunately, it appears that Tavi's configuration file has been corrupted. We're very "
        "sorry, but to fix the problem, you will need to reconfigure Tavi. \n\nIf this happens "
        "again, please let us know by sending an email to " +
            context_.site.supportEmail + " and attaching Tavi's log file (" + logFilePath() +
            "). Thank you.",
        "OK");
}

void ConfigAppController::showPermissionError() {
    QVRLog("Showing database permission alert");
    context_.alerts->runAlert(
        "database", "Tavi cannot open its configuration",
        "Your user account is not allowed to use Tavi's configuration on this computer (" +
            applicationSupportDirectory() +
            "). Nothing is damaged.\n\nAsk your administrator to add your account to the group "
            "\"tavi\", then log out, log in again and open Tavi.",
        "OK");
}

void ConfigAppController::verifyStatusInLoginItems() {
    StatusLoginItem(context_.statusProgramPath).verifyStatusInLoginItems();
}

void ConfigAppController::openBetaReleaseNotes() {
    // With no readme the menu item silently does nothing.
    if (!context_.readmePath) return;
    if (!context_.shell->openDocument(*context_.readmePath)) {
        QVRLogWarning("Could not open %s", QVRLogName(*context_.readmePath).c_str());
    }
}

void ConfigAppController::uninstallTavi() {
    auto answer = context_.alerts->runAlert(
        "uninstall", "Uninstall Tavi?",
        "Tavi, its backup service and its programs will be removed from this computer. Your "
        "backed-up files stay in your account.\n\nYou will be asked for an administrator's "
        "password.",
        "Cancel", "Uninstall");
    // Only the second button goes on; Cancel or a dismissed alert stops here.
    if (answer != Alerts::Answer::Alternate) return;
    // A tool that is missing or not executable gets its own alert rather than a failed start.
    if (access(context_.pkexecPath.c_str(), X_OK) != 0) {
        QVRLog("Could not find uninstaller");
        UninstallCommand::alertWithoutPkexec(*context_.alerts, context_.pkexecPath);
        return;
    }
    QVRLog("Starting uninstaller: %s %s", QVRLogName(context_.pkexecPath).c_str(),
           UninstallCommand::text().c_str());
    // Returns at once, and the exit status reaches uninstallerFinished() later on the main thread.
    context_.shell->startProgram(
        context_.pkexecPath,
        {UninstallCommand::kDpkgPath, "--remove", UninstallCommand::kPackageName},
        [this](int status) { uninstallerFinished(status); });
}

void ConfigAppController::uninstallerFinished(int status) {
    // UninstallCommand reads the status and shows any alert, and the application ends only when it
    // reports success.
    if (UninstallCommand::finished(*context_.alerts, context_.pkexecPath, status)) {
        context_.shell->terminate();
    }
}

}  // namespace tavi
