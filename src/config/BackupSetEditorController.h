#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/BackupSet.h"
#include "model/ChurnMachine.h"
#include "model/Configuration.h"
#include "model/SetFoundFile.h"
#include "runtime/ThreadRecord.h"
#include "widgets/DelayedCalls.h"

class QDialog;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace tavi {

class ColumnTableModel;
class StateProgressIndicator;

// The window in which one backup set is created or changed: its name, active flag, folder (a
// chosen folder or everywhere) and optional query text. Query text makes it a query-defined set,
// no text a folder-defined one; typing or clearing the text swaps the kind, keeping name and
// scopes (the new set has ident -1 and is active). The files the set finds are listed with their
// count and size, counted by a churn engine of the editor's own: 1.0 s after the last keystroke
// in the query field, at once after a new folder is chosen, never just for opening the window.
//
// Use: make it with the set (kept; the editor may replace it by a set of the other kind) and run
// window() modally, e.g. with runModal(). It ends with kSave (the caller takes backupSet(), which
// is then marked churning with an empty found list for the caller's own engine to count) or
// kCancel (Cancel, Escape or the window's close button; the caller drops it). `finished` is
// called with the code once the window is closed, before a modal run returns; it may destroy
// the editor.
//
// Main thread only (the thread that makes it). The engine runs on a "churn" thread of its own
// and posts there; its updates reach the window through the main thread's run loop
// (performInThread; QtRunLoopAdapter serves it, in a modal run too), and one that arrives after
// the editor is gone is dropped. The recount
// timer uses the context's delayed calls, which fire in a modal run as well. Destroying the
// editor stops its engine and the set's query.
class BackupSetEditorController : public QObject {
  public:
    enum Code : int { kSave = 0, kCancel = 1 };

    struct Context {
        // Not owned; outlives the editor.
        DelayedCalls* delayedCalls = nullptr;
        // A fresh configuration, asked each time the hidden-files setting is read; nullptr when
        // state.db cannot be opened (hidden files are then hidden).
        std::function<std::unique_ptr<Configuration>()> makeConfiguration;
        // Asks for a folder (folders only, new folders may be made) starting at `start`; nothing
        // when the user cancels. Unset: a file dialog.
        std::function<std::optional<std::string>(const std::string& start)> chooseFolder;
        // Tests drive the engine by hand.
        ChurnMachine::Threading threading = ChurnMachine::Threading::OwnThread;
    };

    static constexpr double kRecountDelaySeconds = 1.0;

    BackupSetEditorController(std::shared_ptr<BackupSet> set, Context context,
                              std::function<void(int code)> finished = {});
    ~BackupSetEditorController() override;

    QDialog* window() const { return window_.get(); }
    // Shows the window application-modal and returns its code.
    int runModal();

    const std::shared_ptr<BackupSet>& backupSet() const { return backupSet_; }
    void setBackupSet(std::shared_ptr<BackupSet> set);
    ChurnMachine& churnMachine() { return *churnMachine_; }

    // Actions.
    void clickSave();
    void clickCancel();
    void clickBrowseButton();
    // The query field's action, at each edit.
    void typeQuery();

    void restartChurn();
    void updateScope();
    void updateFilesAndSize();

    int64_t files() const { return files_; }
    int64_t bytes() const { return bytes_; }
    bool restartingChurn() const { return restartingChurn_; }
    // The code it ended with; nothing while it runs.
    std::optional<int> endCode() const { return endCode_; }
    // The files the table lists, in the set's order: every found file when hidden files are
    // shown, else those whose path has no component that begins with ".".
    const std::vector<SetFoundFile>& shownFiles() const { return shownFiles_; }

    // The widgets, for tests and the screenshot probe (by object name).
    QLineEdit* nameTextField() const { return nameTextField_; }
    QCheckBox* activeButton() const { return activeButton_; }
    QLineEdit* queryTextField() const { return queryTextField_; }
    QLineEdit* scopeTextField() const { return scopeTextField_; }
    QTableView* filesTableView() const { return filesTableView_; }
    QLabel* filesSummaryTextField() const { return filesSummaryTextField_; }
    StateProgressIndicator* churningProgressIndicator() const { return churningProgressIndicator_; }
    QPushButton* saveButton() const { return saveButton_; }

  private:
    void buildWindow();
    void observeChurnMachine();
    void churnUpdated(const std::string& name);
    void churnUpdatedOnMainThread(const std::string& name);
    void reloadFiles(const BackupSet::FoundSnapshot& snapshot);
    void replaceSet(std::shared_ptr<BackupSet> set);
    void cancelScheduledRecount();
    void endWithCode(int code);
    bool showHiddenFiles() const;
    static bool isQuerySet(const BackupSet& set);

    Context context_;
    std::function<void(int)> finished_;
    std::shared_ptr<ThreadRecord> mainThread_ = ThreadRecord::current();
    // Posted updates check it: the editor may be gone when one arrives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<BackupSet> backupSet_;
    std::unique_ptr<ChurnMachine> churnMachine_;
    std::vector<uint64_t> observers_;
    int64_t files_ = 0;
    int64_t bytes_ = 0;
    bool restartingChurn_ = false;
    std::optional<uint64_t> scheduledRecount_;
    // Save or Cancel ended the editor: closing the window then ends nothing more.
    bool buttonClicked_ = false;
    std::optional<int> endCode_;
    std::vector<SetFoundFile> shownFiles_;

    std::unique_ptr<QDialog> window_;
    QLineEdit* nameTextField_ = nullptr;
    QCheckBox* activeButton_ = nullptr;
    QLineEdit* queryTextField_ = nullptr;
    QLineEdit* scopeTextField_ = nullptr;
    QPushButton* browseButton_ = nullptr;
    QTableView* filesTableView_ = nullptr;
    ColumnTableModel* filesModel_ = nullptr;
    QLabel* filesSummaryTextField_ = nullptr;
    StateProgressIndicator* churningProgressIndicator_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
};

}  // namespace tavi
