/*
 * Builds the tray icon and its menu, and keeps both in step with the application controller. The
 * constructor builds the menu and shows the icon only when the context reports a tray. Each
 * refresh reads the controller's service state, status and history to pick the image and the two
 * status lines. Menu actions call straight back into the controller. Without a tray, the menu and
 * icon are never built, the action pointers stay null, and refreshes only track the image name.
 */
#include "status/StatusItemController.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <exception>

#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "status/StatusAppController.h"
#include "status/StatusTexts.h"
#include "widgets/TaviImages.h"

namespace tavi {

StatusItemController::StatusItemController(StatusAppController& app)
    : app_(app) {
    // An unset tray check counts as no tray, so nothing is built and isShown() stays false.
    const auto& available = app_.context().systemTrayAvailable;
    if (!available || !available()) {
        QVRLog("Could not add StatusItem to the menu bar");
        return;
    }
    // The menu must exist before it becomes the context menu and before setInBackup rewrites the
    // start/stop item's text.
    buildMenu();
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setObjectName("statusItem");
    statusItem_->setToolTip("Tavi Status");
    statusItem_->setContextMenu(statusMenu_.get());
    // A left click opens the menu too, as a menu-bar item would.
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) statusMenu_->popup(QCursor::pos());
            });
    // imageName_ starts empty, so this first updateImage always calls setImage; it may pick the
    // alert image rather than the idle one if no service runs.
    setInBackup(false);
    statusItem_->show();
    updateStatusInMenu();
}

StatusItemController::~StatusItemController() = default;

void StatusItemController::buildMenu() {
    statusMenu_ = std::make_unique<QMenu>();
    statusMenu_->setObjectName("statusMenu");
    // Each action belongs to the menu; the returned pointer lets the caller keep the start/stop
    // item.
    auto add = [this](const char* objectName, const QString& title, auto slot) {
        QAction* action = statusMenu_->addAction(title);
        action->setObjectName(objectName);
        connect(action, &QAction::triggered, this, slot);
        return action;
    };
    // Disabled actions serve as text lines; setLines hides the second while its text is empty.
    backupStatusLineOne_ = statusMenu_->addAction("");
    backupStatusLineOne_->setObjectName("backupStatusLineOne");
    backupStatusLineOne_->setEnabled(false);
    backupStatusLineTwo_ = statusMenu_->addAction("");
    backupStatusLineTwo_->setObjectName("backupStatusLineTwo");
    backupStatusLineTwo_->setEnabled(false);
    // The text never changes; updateStatusInMenu only toggles whether it is visible.
    watchLine_ = statusMenu_->addAction(StatusTexts::kNotWatching);
    watchLine_->setObjectName("watchLine");
    watchLine_->setEnabled(false);
    watchLine_->setVisible(false);
    statusMenu_->addSeparator();
    startCancelBackupItem_ =
        add("startCancelBackupItem", "Start Backup", [this] { clickStartCancelBackup(); });
    add("showStatusItem", "Show Status...", [this] { app_.showStatusWindow(); });
    add("historyItem", "History...", [this] { app_.showHistoryWindow(); });
    statusMenu_->addSeparator();
    add("configureItem", "Configure Tavi...", [this] { app_.showConfigurationWindow(); });
    add("restoreItem", "Restore Files...", [this] { app_.showRestoreWindow(); });
    add("decryptItem", "Decrypt Files...", [this] { app_.showDecryptWindow(); });
    add("logsItem", "Show Log", [this] { app_.showLogFile(); });
    statusMenu_->addSeparator();
    add("aboutItem", "About Tavi Status", [this] { app_.showAboutPanel(); });
    add("uninstallItem", "Uninstall Tavi...", [this] { app_.uninstall(); });
    add("quitItem", "Quit Tavi Status", [] { QApplication::quit(); });
}

void StatusItemController::setImage(const char* name) {
    imageName_ = name;
    if (statusItem_) statusItem_->setIcon(TaviImages::icon(name));
}

void StatusItemController::updateImage() {
    // A missing or silent service outranks a backup: during a backup whose service stops
    // answering, the alert image wins over the sync image.
    const char* name = app_.serviceNotRunning() || app_.serviceNotAnswering() ? kNoServiceImage
                       : inBackup_                                         ? kBackingUpImage
                                                                           : kIdleImage;
    // Contents are compared, so an unchanged state does not reload the icon.
    if (imageName_ != name) setImage(name);
}

void StatusItemController::setInBackup(bool inBackup) {
    inBackup_ = inBackup;
    updateImage();
    if (startCancelBackupItem_) {
        startCancelBackupItem_->setText(inBackup ? "Stop Backup" : "Start Backup");
    }
}

void StatusItemController::setLines(const std::string& one, const std::string& two) {
    backupStatusLineOne_->setText(QString::fromStdString(one));
    backupStatusLineTwo_->setText(QString::fromStdString(two));
    backupStatusLineTwo_->setVisible(!two.empty());
}

void StatusItemController::updateStatusInMenu() {
    updateImage();
    // Without a tray only the image name is kept; the line actions are null.
    if (!isShown()) return;
    // Hidden while no service runs, even if a watch problem text is still held.
    watchLine_->setVisible(!app_.serviceNotRunning() && !app_.watchProblem().empty());
    if (app_.serviceNotRunning()) {
        setLines(StatusTexts::kServiceNotRunning, "");
        return;
    }
    if (app_.serviceNotAnswering()) {
        setLines(StatusTexts::kServiceNotAnswering, "");
        return;
    }
    if (app_.statusUnreadable()) {
        setLines("Backup in progress...", "");
        return;
    }
    // When menuLines gives nothing, both lines keep their previous text; if building the text
    // throws, the failure is logged and "No Information" is shown instead.
    try {
        std::optional<StatusTexts::Lines> lines =
            StatusTexts::menuLines(app_.backupStatus(), app_.lastSuccessfulBackup(), app_.now());
        if (lines) setLines(lines->one, lines->two);
    } catch (const QVRException& e) {
        QVRLogError("Could not determine backup status: %s (%s)", e.name().c_str(),
                    e.reason().c_str());
        setLines("No Information", "");
    } catch (const std::exception& e) {
        QVRLogError("Could not determine backup status: %s (%s)", "exception", e.what());
        setLines("No Information", "");
    }
}

void StatusItemController::clickStartCancelBackup() {
    // Chooses by the presence of the controller's status rather than inBackup_; before starting,
    // the window is shown so that a refusal appears in it.
    if (app_.backupStatus()) {
        app_.cancelBackup();
    } else {
        app_.showStatusWindow();
        app_.startBackup();
    }
}

}  // namespace tavi
