#pragma once

#include <QObject>
#include <memory>
#include <vector>

#include "status/RepeatingTimer.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace tavi {

class KXClickableURLTextField;
class StatusAppController;

// The status window: the tab "FilesBackedUp" (a summary of the history, refreshed with the
// status item at the application's steady tick, so both say the same "ago") and the tab
// "BackingUp" (what the backup is doing, from the application's status every 0.5 s: phase,
// preparing and sending lines with bars, percentages and rates, the time to finish). Switching tabs changes the window's height (232, 289) and keeps
// its top edge. It follows the local backup started, checking-for-update, installing-update and
// finished notifications. The frame is kept in the user's preferences as "StatusWindow".
//
// Main thread only; the application controller outlives it.
class StatusWindowController : public QObject {
  public:
    static constexpr double kRefreshBackupSeconds = 0.5;
    static constexpr int kFilesBackedUpHeight = 232;
    static constexpr int kBackingUpHeight = 289;
    static constexpr char kFilesBackedUpTab[] = "FilesBackedUp";
    static constexpr char kBackingUpTab[] = "BackingUp";

    explicit StatusWindowController(StatusAppController& app);
    ~StatusWindowController() override;

    QWidget* window() const { return window_.get(); }
    // Shows the window with its summary refreshed.
    void showWindow(bool activate);
    void applicationWillTerminate();

    void refreshInfo();
    void refreshBackupInfo();
    void backupStarted();
    void backupCheckingForUpdate();
    void backupInstallingUpdate();
    void backupFinished();
    void clickStartButton();
    void clickCancelButton();

    // The identifier of the tab shown.
    QString selectedTab() const;
    bool refreshBackupTimerRunning() const { return refreshBackupTimer_.isRunning(); }

    QLabel* backupStatusTextField() const { return backupStatusTextField_; }
    QLabel* backupTimeRemainingTextField() const { return backupTimeRemainingTextField_; }
    QLabel* preparingTextField() const { return preparingTextField_; }
    QLabel* preparingPercentageTextField() const { return preparingPercentageTextField_; }
    QLabel* preparingBitrateTextField() const { return preparingBitrateTextField_; }
    QProgressBar* preparingProgressIndicator() const { return preparingProgressIndicator_; }
    QLabel* sendingTextField() const { return sendingTextField_; }
    QLabel* sendingPercentageTextField() const { return sendingPercentageTextField_; }
    QLabel* sendingBitrateTextField() const { return sendingBitrateTextField_; }
    QProgressBar* sendingProgressIndicator() const { return sendingProgressIndicator_; }
    QPushButton* cancelBackupButton() const { return cancelBackupButton_; }
    QLabel* backedUpHeaderTextField() const { return backedUpHeaderTextField_; }
    QLabel* backedUpStatusTextField() const { return backedUpStatusTextField_; }
    QLabel* backedUpStatus2TextField() const { return backedUpStatus2TextField_; }
    // Shown only while the service does not watch the file system.
    QLabel* backedUpWatchTextField() const { return backedUpWatchTextField_; }
    KXClickableURLTextField* backedUpStatus3TextField() const { return backedUpStatus3TextField_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildWindow();
    QWidget* buildFilesBackedUpTab();
    QWidget* buildBackingUpTab();
    void observeLocalNotifications();
    void selectTab(const char* identifier, int height);
    int filesBackedUpHeight() const;
    void windowClosed();

    StatusAppController& app_;
    std::unique_ptr<QWidget> window_;
    QStackedWidget* mainTabView_ = nullptr;
    QPushButton* cancelBackupButton_ = nullptr;
    QLabel* backupStatusTextField_ = nullptr;
    QLabel* backupTimeRemainingTextField_ = nullptr;
    QLabel* preparingTextField_ = nullptr;
    QLabel* preparingPercentageTextField_ = nullptr;
    QLabel* preparingBitrateTextField_ = nullptr;
    QProgressBar* preparingProgressIndicator_ = nullptr;
    QLabel* sendingTextField_ = nullptr;
    QLabel* sendingPercentageTextField_ = nullptr;
    QLabel* sendingBitrateTextField_ = nullptr;
    QProgressBar* sendingProgressIndicator_ = nullptr;
    QLabel* backedUpHeaderTextField_ = nullptr;
    QLabel* backedUpStatusTextField_ = nullptr;
    QLabel* backedUpStatus2TextField_ = nullptr;
    QLabel* backedUpWatchTextField_ = nullptr;
    KXClickableURLTextField* backedUpStatus3TextField_ = nullptr;
    RepeatingTimer refreshBackupTimer_;
    std::vector<uint64_t> observers_;
};

}  // namespace tavi
