#pragma once

#include <QMainWindow>
#include <memory>
#include <string>
#include <vector>

#include "restore/BackupTimeMenu.h"

class QColumnView;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace tavi {

// The restore application's windows, laid out in code: the restore window (backup-time menu,
// column browser, selection text, destination and the Restore buttons), the splash shown while
// the manifest is brought up to date, and the status sheet of a running restore (a window-modal
// window over the restore window). Only layout and display: RestoreFilesController decides what
// is shown. Widgets carry the object names the screenshots and tests look for. Main thread only.
class RestoreWindow : public QMainWindow {
  public:
    RestoreWindow();
    ~RestoreWindow() override;

    QColumnView* fileBrowser() const { return fileBrowser_; }
    QComboBox* datePicker() const { return datePicker_; }
    QLabel* selectionInfoText() const { return selectionInfoText_; }
    QLabel* queueNoticeText() const { return queueNoticeText_; }
    QPushButton* restoreFilesButton() const { return restoreFilesButton_; }
    QPushButton* restoreToButton() const { return restoreToButton_; }
    QPushButton* chooseDestinationButton() const { return chooseDestinationButton_; }
    QLabel* destinationTextField() const { return destinationTextField_; }
    QLabel* destinationIconImageView() const { return destinationIconImageView_; }
    QWidget* splashWindow() const { return splashWindow_.get(); }
    QWidget* statusPanel() const { return statusPanel_; }
    QProgressBar* progressIndicator() const { return progressIndicator_; }
    QPushButton* statusPanelCancelButton() const { return statusPanelCancelButton_; }
    QLabel* statusPanelText() const { return statusPanelText_; }

    // Each item's tag is kept as the item's data (a 64-bit number).
    void setBackupTimes(const std::vector<BackupTimeMenu::Item>& items);
    int64_t backupTimeTag(int index) const;
    // passing: a state on the way (grey), else the normal text colour.
    void setSelectionInfo(const std::string& text, bool passing);
    // A line under the selection's totals, hidden until it is given a text.
    void showQueueNotice(const std::string& text);
    // How the last restore ended, under the selection's totals; hidden until the first ends.
    void showRestoreResult(const std::string& text);
    QLabel* restoreResultText() const { return restoreResultText_; }
    // The folder's last path component and a folder icon.
    void setDestination(const std::string& path);

    void showSplash();
    void closeSplash();
    // The restore window centred on the screen.
    void showCentred();
    // Indeterminate and animated, or determinate from 0 to `maximum` steps.
    void showStatusSheet();
    void setProgressRange(int maximum);
    void hideStatusSheet();
    // Ends every modal dialog of the program (alerts, the folder chooser) with its cancel.
    static void closeModalDialogs();

  private:
    QWidget* buildBrowserArea();
    QWidget* buildDestinationRow();
    void buildSplash();
    void buildStatusSheet();

    QColumnView* fileBrowser_ = nullptr;
    QComboBox* datePicker_ = nullptr;
    QLabel* selectionInfoText_ = nullptr;
    QLabel* queueNoticeText_ = nullptr;
    QLabel* restoreResultText_ = nullptr;
    QPushButton* restoreFilesButton_ = nullptr;
    QPushButton* restoreToButton_ = nullptr;
    QPushButton* chooseDestinationButton_ = nullptr;
    QLabel* destinationTextField_ = nullptr;
    QLabel* destinationIconImageView_ = nullptr;
    std::unique_ptr<QWidget> splashWindow_;
    QProgressBar* splashProgress_ = nullptr;
    QWidget* statusPanel_ = nullptr;
    QProgressBar* progressIndicator_ = nullptr;
    QPushButton* statusPanelCancelButton_ = nullptr;
    QLabel* statusPanelText_ = nullptr;
};

}  // namespace tavi
