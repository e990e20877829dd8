#pragma once

#include <QObject>
#include <memory>
#include <string>


class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tavi {

class StatusAppController;

// The status item in the desktop's tray and its menu: two status lines (refreshed at once and at
// the application's steady tick, with the status window, from the application's status or
// history), Start/Stop Backup, the other applications, the status and history windows, the log,
// About, Uninstall and Quit. Its image is "tavi_tray_alert.png" while no service runs or it does
// not answer (the first line then says so),
// "tavi_tray_sync.png" during a backup and "tavi_tray_gray.png" otherwise.
//
// On a desktop without a tray nothing is made: "Could not add StatusItem to the menu bar" is
// logged and isShown() is false (the application shows its window instead). Main thread only;
// the application controller outlives it.
class StatusItemController : public QObject {
  public:
    static constexpr char kIdleImage[] = "tavi_tray_gray.png";
    static constexpr char kBackingUpImage[] = "tavi_tray_sync.png";
    static constexpr char kNoServiceImage[] = "tavi_tray_alert.png";

    explicit StatusItemController(StatusAppController& app);
    ~StatusItemController() override;

    bool isShown() const { return statusItem_ != nullptr; }
    void setInBackup(bool inBackup);
    // The lines and the image, from the application's status, history and service.
    void updateStatusInMenu();

    // Start Backup, or Stop Backup during a backup.
    void clickStartCancelBackup();

    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    QMenu* statusMenu() const { return statusMenu_.get(); }
    QAction* backupStatusLineOne() const { return backupStatusLineOne_; }
    QAction* backupStatusLineTwo() const { return backupStatusLineTwo_; }
    // Shown only while the service does not watch the file system.
    QAction* watchLine() const { return watchLine_; }
    QAction* startCancelBackupItem() const { return startCancelBackupItem_; }
    const std::string& imageName() const { return imageName_; }

  private:
    void buildMenu();
    void setImage(const char* name);
    void updateImage();
    void setLines(const std::string& one, const std::string& two);

    StatusAppController& app_;
    std::unique_ptr<QMenu> statusMenu_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    QAction* backupStatusLineOne_ = nullptr;
    QAction* backupStatusLineTwo_ = nullptr;
    QAction* watchLine_ = nullptr;
    QAction* startCancelBackupItem_ = nullptr;
    std::string imageName_;
    bool inBackup_ = false;
};

}  // namespace tavi
