/*
 * Implements ConfigAppShell for the Qt application. It owns the alerts, settings, service and
 * window controllers, and it builds ConfigAppController with the real configuration factory,
 * permission check and paths. Each window is made on its first request and kept, and the selection
 * window gets a menu whose items call the controller. Window controllers get fresh configurations
 * and callbacks back into this object. Ending is always queued through quit, and aboutToQuit tears
 * down the assistant and the selection window before the final log line.
 */
#include "config/ConfigApplication.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QMainWindow>
#include <QMenuBar>
#include <QUrl>

#include "config/BackupSetEditorController.h"
#include "config/ConfigurationController.h"
#include "config/SetupAssistantController.h"
#include "foundation/AppPaths.h"
#include "foundation/ResourcePaths.h"
#include "model/HistoryStore.h"
#include "model/KorvelClientFactory.h"
#include "model/SettingsKeys.h"
#include "status/StartBackupRequestListener.h"
#include "transfer/KorvelClient.h"
#include "widgets/ChildProgram.h"
#include "widgets/HistoryWindowController.h"
#include "widgets/PreferencesController.h"

namespace tavi {

// These settings hold the menu-bar preference read below and are shared with the history and
// preferences windows.
ConfigApplication::ConfigApplication() : settings_("Tavi", "Tavi") {
    ConfigAppController::Context context;
    context.shell = this;
    context.alerts = &alerts_;
    context.makeConfiguration = [] { return Configuration::configuration(); };
    context.configurationAccessDenied = ConfigAppController::configurationAccessDeniedForThisUser;
    context.statusProgramPath = StatusApplication::defaultProgramPath();
    context.readmePath = pathForResource("Readme", "html");
    context.site = SupportSite::fromDeployment();
    context.logPath = logFilePath();
    controller_ = std::make_unique<ConfigAppController>(std::move(context));
    // Passing this as the context drops the handler if this object is destroyed first.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        // The assistant's sign-in thread ends before the application does.
        setupAssistant_.reset();
        // Reset before the final log line, so "Exiting" is written last.
        selection_.reset();
        controller_->applicationWillTerminate();
    });
}

ConfigApplication::~ConfigApplication() = default;

void ConfigApplication::bringToFront(QWidget* window) {
    // Showing, raising and then activating makes a hidden window visible, puts it on top and asks
    // for keyboard focus.
    window->show();
    window->raise();
    window->activateWindow();
}

void ConfigApplication::activate() {
    // A visible assistant wins; once it is hidden, the selection window is shown, and with neither
    // nothing happens.
    if (setupAssistant_ && setupAssistant_->window()->isVisible()) {
        bringToFront(setupAssistant_->window());
    } else if (selection_) {
        bringToFront(selection_->window());
    }
}

void ConfigApplication::showSetupAssistant() {
    SetupAssistantController::Context context;
    context.accounts = &accounts_;
    context.alerts = &alerts_;
    context.service = &service_;
    context.site = SupportSite::fromDeployment();
    context.configuration = Configuration::configuration();
    context.launchConfig = [this] { controller_->launchConfig(); };
    context.terminate = [this] { terminate(); };
    context.openURL = [this](const std::string& url) { openDocument(url); };
    context.addStatusToLoginItems = [] {
        StatusLoginItem(StatusApplication::defaultProgramPath()).addStatusToLoginItems();
    };
    // A null configuration means the database will not open, so the corruption alert runs and the
    // application ends instead of making an assistant.
    if (!context.configuration) {
        controller_->showDatabaseError();
        terminate();
        return;
    }
    // Replacing an earlier assistant destroys it.
    setupAssistant_ = std::make_unique<SetupAssistantController>(std::move(context));
    bringToFront(setupAssistant_->window());
    setupAssistant_->startForNewInstall();
}

void ConfigApplication::showSelectionWindow() {
    if (!selection_) buildSelectionWindow();
    // buildSelectionWindow() may fail and leave selection_ null after queueing the end, hence the
    // second check.
    if (selection_) bringToFront(selection_->window());
}

void ConfigApplication::buildSelectionWindow() {
    ConfigurationController::Context context;
    context.configuration = Configuration::configuration();
    if (!context.configuration) {
        controller_->showDatabaseError();
        terminate();
        return;
    }
    context.alerts = &alerts_;
    context.accounts = &selectionAccounts_;
    context.site = SupportSite::fromDeployment();
    context.makeConfiguration = [] { return Configuration::configuration(); };
    // The usage comes back together with the client's error. A thrown exception becomes an error
    // with its reason and a usage of 0, so callers must check the error before trusting a 0.
    context.otherMachineUsage = [](Configuration& configuration, std::optional<QVRError>& error) {
        try {
            KorvelClient::Error asked;
            const uint64_t usage =
                KorvelClientFactory::clientForConfiguration(configuration)->getMachineUsage(asked);
            error = asked;
            return static_cast<int64_t>(usage);
        } catch (const QVRException& e) {
            error = QVRError::errorWithMessage(e.reason());
            return int64_t{0};
        }
    };
    context.startFolder = QDir::homePath().toStdString();
    context.backupRunning = [this] { return service_.backupRunning(); };
    context.historyIsEmpty = [] {
        std::unique_ptr<HistoryStore> history = HistoryStore::open();
        // A history that cannot be opened counts as not empty; the result is true only for an
        // opened history with no entries.
        return history && !history->lastEntry();
    };
    context.requestStartBackup = [] { StartBackupRequestListener::post(); };
    context.editBackupSet = [this](std::shared_ptr<BackupSet> set,
                                   QWidget*) -> std::shared_ptr<BackupSet> {
        BackupSetEditorController::Context editor;
        editor.delayedCalls = &delayedCalls_;
        editor.makeConfiguration = [] { return Configuration::configuration(); };
        // The editor lives on the stack and runs modally. Cancel gives nullptr and Save gives its
        // set, which may be of the other kind. Destroying the editor on return stops its engine.
        BackupSetEditorController controller(std::move(set), std::move(editor));
        if (controller.runModal() != BackupSetEditorController::kSave) return nullptr;
        return controller.backupSet();
    };
    context.terminate = [this] { terminate(); };
    context.openURL = [this](const std::string& url) { openDocument(url); };
    selection_ = std::make_unique<ConfigurationController>(std::move(context));
    buildMenu(selection_->window());
    // Called once the menu exists, as the last step of building.
    selection_->windowDidLoad();
}

void ConfigApplication::buildMenu(QMainWindow* window) {
    QMenu* menu = window->menuBar()->addMenu("&Tavi");
    menu->setObjectName("taviMenu");
    auto add = [&](const char* name, const QString& text, std::function<void()> action) {
        QAction* item = menu->addAction(text);
        item->setObjectName(name);
        // The action is copied into the slot, so it outlives the helper's parameter.
        connect(item, &QAction::triggered, this, [action] { action(); });
    };
    add("openHistory", "History", [this] { controller_->openHistory(); });
    add("openPreferences", "Preferences…", [this] { controller_->openPreferences(); });
    add("openBetaReleaseNotes", "Readme", [this] { controller_->openBetaReleaseNotes(); });
    menu->addSeparator();
    add("uninstallTavi", "Uninstall Tavi…", [this] { controller_->uninstallTavi(); });
    menu->addSeparator();
    add("quit", "Quit Tavi", [this] { terminate(); });
}

void ConfigApplication::showHistoryWindow() {
    if (!historyController_) {
        // Made once and kept, so later calls show the same window.
        historyController_ = std::make_unique<HistoryWindowController>(
            HistoryStore::open(), &delayedCalls_, &settings_);
    }
    historyController_->showWindow();
}

void ConfigApplication::showPreferences() {
    if (!preferencesController_) {
        PreferencesContext context{[] { return Configuration::configuration(); }, &service_,
                                   &delayedCalls_, &statusApplication_};
        preferencesController_ = std::make_unique<PreferencesController>(context, &settings_);
    }
    bringToFront(preferencesController_->window());
}

bool ConfigApplication::openDocument(const std::string& path) {
    const QString target = QString::fromStdString(path);
    // A string starting with '/' is a local path and becomes a file URL; anything else is parsed
    // as a URL.
    return QDesktopServices::openUrl(target.startsWith('/') ? QUrl::fromLocalFile(target)
                                                            : QUrl(target));
}

void ConfigApplication::startProgram(const std::string& path,
                                     const std::vector<std::string>& arguments,
                                     std::function<void(int)> finished) {
    ChildProgram::start(*this, path, arguments, std::move(finished));
}

bool ConfigApplication::dontShowStatusInMenuBar() {
    // A missing key reads as false, so by default the status item shows and its login item is
    // checked.
    return settings_.value(QVRDontShowStatusInMenuBarKey, false).toBool();
}

void ConfigApplication::terminate() {
    // Queued so the current handler, and any alert it runs, finishes before the event loop exits.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace tavi
