#pragma once

#include <QObject>
#include <QSettings>
#include <memory>

#include "config/ConfigAppController.h"
#include "config/ConfigAppShell.h"
#include "config/VeskAccountSignIn.h"
#include "widgets/BackupServiceBusControl.h"
#include "widgets/QtAlerts.h"
#include "widgets/QtDelayedCalls.h"
#include "widgets/StatusApplication.h"

class QMainWindow;
class QMenu;

namespace tavi {

class ConfigurationController;
class HistoryWindowController;
class PreferencesController;
class SetupAssistantController;

// The running configuration application over Qt: it owns the controller, its windows and the
// pieces they share (the user's defaults, the service on the bus, the status application) and
// carries out what the controller asks. The backup-selection window holds the application's
// menu.
//
// Main thread only; made after the QApplication and destroyed before it. Quitting stops the
// setup assistant's and the selection window's sign-in threads and the window's churn threads.
class ConfigApplication : public QObject, public ConfigAppShell {
  public:
    // The session-bus name that keeps the application single.
    static constexpr char kBusName[] = "com.ostrevane.Tavi.Configuration";

    ConfigApplication();
    ~ConfigApplication() override;

    ConfigAppController& controller() { return *controller_; }
    // Brings the window shown to the front (a second start of the program asks for this).
    void activate();

    void showSetupAssistant() override;
    void showSelectionWindow() override;
    void showHistoryWindow() override;
    void showPreferences() override;
    bool openDocument(const std::string& path) override;
    void startProgram(const std::string& path, const std::vector<std::string>& arguments,
                      std::function<void(int)> finished) override;
    bool dontShowStatusInMenuBar() override;
    void terminate() override;

  private:
    void buildSelectionWindow();
    void buildMenu(QMainWindow* window);
    static void bringToFront(QWidget* window);

    QSettings settings_;
    QtAlerts alerts_;
    QtDelayedCalls delayedCalls_;
    BackupServiceBusControl service_;
    StatusApplication statusApplication_;
    VeskAccountSignIn accounts_;
    VeskAccountSignIn selectionAccounts_;
    std::unique_ptr<ConfigAppController> controller_;
    std::unique_ptr<SetupAssistantController> setupAssistant_;
    std::unique_ptr<ConfigurationController> selection_;
    std::unique_ptr<HistoryWindowController> historyController_;
    std::unique_ptr<PreferencesController> preferencesController_;
};

}  // namespace tavi
