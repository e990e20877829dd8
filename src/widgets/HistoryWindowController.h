#pragma once

#include <QObject>
#include <QSettings>
#include <memory>
#include <vector>

#include "model/HistoryEntry.h"
#include "model/HistoryStore.h"
#include "widgets/ColumnTableModel.h"
#include "widgets/DelayedCalls.h"

class QLabel;
class QMainWindow;
class QTableView;

namespace tavi {

class KXClickableURLTextField;

// The backup history window: the runs of history.db newest first with their sizes, durations
// and results, the files of the selected run with their preparation and transfer times, and the
// selected run's status (a link to the error's explanation for a failed run). It reloads when
// "QVRBackupFinishedNotification" is posted in this program (from any thread: the reload is
// handed to the main thread) and shows the status again 0.5 s after a reload or a click.
//
// Main thread only. The store is opened when the window is made and stays open; without one
// the tables stay empty. settings (the window's frame, "HistoryWindow") and delayedCalls are
// not owned and outlive the controller.
class HistoryWindowController : public QObject {
  public:
    static constexpr double kStatusDelaySeconds = 0.5;

    HistoryWindowController(std::unique_ptr<HistoryStore> store, DelayedCalls* delayedCalls,
                            QSettings* settings);
    ~HistoryWindowController() override;

    QMainWindow* window() const { return window_.get(); }
    void showWindow();

    const std::vector<std::shared_ptr<HistoryEntry>>& backups() const { return backups_; }
    void setBackups(std::vector<std::shared_ptr<HistoryEntry>> backups);
    // backups becomes the store's entries, newest end first.
    void reloadBackups();
    // What a finished backup does: reload, then the status 0.5 s later.
    void backupFinished();
    // What a click in the runs table does: the status of the selected run, 0.5 s later.
    void clickBackupsTableView();
    // Shows the selected run's status text again, link included.
    void updateBackupStatusTextField();

    ColumnTableModel& backupsModel() { return *backupsModel_; }
    ColumnTableModel& filesModel() { return *filesModel_; }
    QTableView* backupsTableView() const { return backupsTableView_; }
    KXClickableURLTextField* backupStatusTextField() const { return backupStatusTextField_; }
    // The run selected in the runs table, or nullptr.
    HistoryEntry* selectedBackup() const;

  private:
    void buildWindow();
    void selectionChanged();
    void scheduleStatusUpdate();
    const std::vector<BackedUpFile>& selectedFiles() const;

    std::unique_ptr<HistoryStore> historyStore_;
    DelayedCalls* delayedCalls_;
    QSettings* settings_;
    std::vector<std::shared_ptr<HistoryEntry>> backups_;
    std::unique_ptr<ColumnTableModel> backupsModel_;
    std::unique_ptr<ColumnTableModel> filesModel_;
    std::unique_ptr<QMainWindow> window_;
    QTableView* backupsTableView_ = nullptr;
    QTableView* filesTableView_ = nullptr;
    QLabel* statusImage_ = nullptr;
    KXClickableURLTextField* backupStatusTextField_ = nullptr;
    uint64_t observer_ = 0;
    uint64_t pendingStatus_ = 0;
};

}  // namespace tavi
