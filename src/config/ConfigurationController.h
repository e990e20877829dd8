#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/AccountSignIn.h"
#include "config/LocalVolumes.h"
#include "config/StateDumpWriter.h"
#include "config/SupportSite.h"
#include "foundation/QVRError.h"
#include "model/ChurnMachine.h"
#include "model/Configuration.h"
#include "model/PathNode.h"
#include "widgets/Alerts.h"

class QCheckBox;
class QColumnView;
class QLabel;
class QMainWindow;
class QModelIndex;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableView;
class QUndoStack;

namespace tavi {

class BackupSet;
class BackupSetTableModel;
class ThreadRecord;
class SelectionBrowserModel;
class StateProgressIndicator;

// The configuration application's main window once the system is set up (window
// "Configuration"): the user chooses what to back up in a column browser over the local volumes
// and in a table of backup sets, sees the running counts of what is chosen against the account's
// storage limit, and saves. Save stores the selection and the sets, asks for a full scan and a
// watcher reload, may ask the status application to start a first backup, writes state.dump and
// closes the window; closing the window (Save, Cancel or the close button) writes the cached
// counts and ends the application, so Cancel saves nothing else. A save that fails shows an
// alert and keeps the window open.
//
// The account is signed in on a "login" thread when the window opens (Save stays disabled until
// it succeeds): a refused password asks for another in a login window on the main thread, at
// most six requests in all; a refusal after the last one, too many computers or an unreachable
// service show their panel and end the application, as does Cancel in the login window. The
// password is never logged.
//
// Two churn machines in statistics mode count, each on its own "churn" thread: `churnMachine`
// the file tree and the active sets (the totals), `disabledSetsChurnMachine` the inactive sets
// (so every set shows its own count). Their notifications are moved to the main thread before
// any count or view is touched.
//
// Main thread only, except the sign-in thread's work. Everything in Context that is a pointer is
// not owned and outlives the controller. Destroying the controller stops the sign-in thread
// (cancelling a request under way and a login window it waits for) and both churn machines.
class ConfigurationController : public QObject {
  public:
    struct LoginAnswer {
        bool cancelled = true;
        std::string username;
        std::string password;
    };
    // What Save needs of the world outside the window.
    struct Context {
        Alerts* alerts = nullptr;
        AccountSignIn* accounts = nullptr;
        SupportSite site;
        // The window's configuration; nullptr is not allowed.
        std::unique_ptr<Configuration> configuration;
        // A fresh configuration for the sign-in thread; nullptr when state.db cannot be opened.
        std::function<std::unique_ptr<Configuration>()> makeConfiguration;
        // Bytes used by the account's other computers, asked of the storage server with the
        // stored account (sign-in thread); the error is set on failure.
        std::function<int64_t(Configuration&, std::optional<QVRError>& error)> otherMachineUsage;
        // Runs the login window over the window; empty: the real LoginWindowController.
        std::function<LoginAnswer(const std::optional<std::string>& storedUser, QWidget* over)>
            runLoginWindow;
        // The volumes of column 0; empty: the mount table's.
        std::function<std::vector<LocalVolumes::Volume>()> volumes;
        // The folder the browser opens at, through the volume that holds it; empty: the first
        // volume.
        std::string startFolder;
        // The folders the browser never lists or enters; nothing: the system's own (/dev, /etc,
        // /proc, /tmp, /var, ...).
        std::optional<std::set<std::string, std::less<>>> hiddenSystemFolders;
        // Whether the backup service runs a backup; nothing when no service answers.
        std::function<std::optional<bool>()> backupRunning;
        // Whether the history has no entry at all.
        std::function<bool()> historyIsEmpty;
        // Asks the status application to show its window and start a backup.
        std::function<void()> requestStartBackup;
        // Opens the backup-set editor on the set, application-modal over the window; the set
        // it ended with Save with (which may be another object), nullptr on Cancel. Empty: Add
        // and Edit do nothing.
        std::function<std::shared_ptr<BackupSet>(std::shared_ptr<BackupSet> set, QWidget* over)>
            editBackupSet;
        std::function<void()> terminate;
        std::function<void(const std::string&)> openURL;
        std::string sqlite3Path = StateDumpWriter::kSqlite3Path;
        ChurnMachine::Threading churnThreading = ChurnMachine::Threading::OwnThread;
    };

    static constexpr int kMaxLoginRequests = 6;

    explicit ConfigurationController(Context context);
    ~ConfigurationController() override;

    QMainWindow* window() const { return window_.get(); }
    // Starts the sign-in and the counting; call once, after the window is made.
    void windowDidLoad();
    Configuration& configuration() { return *context_.configuration; }
    std::vector<std::shared_ptr<BackupSet>>& backupSets();

    // The browser.
    void updateSelectedPath();
    void toggleNodeAtPath(const std::string& path);
    std::string fsPathForBrowserPath(const std::string& browserPath);
    // Through the volume with the deepest mount point that holds the path; empty when none does.
    std::string browserPathForFSPath(const std::string& path) const;
    // Opens the browser at the path; false when it is not there.
    bool setBrowserPath(const std::string& browserPath);
    std::string browserPath() const;
    const std::vector<std::vector<std::string>>& rootPaths() const { return rootPaths_; }
    const PathNode::Ptr& rootPathNode() const { return rootPathNode_; }

    // Quota and counts.
    void setQuota(int64_t quota, bool animateChange);
    void updateQuotaUsage();
    void churnUpdated(const ChurnMachine* machine, const std::string& name);
    enum class QuotaLevel { Normal, Warning, Critical };
    QuotaLevel quotaLevel() const;

    // Actions.
    void clickBackupButton();
    void clickSaveConfigurationButton();
    void clickCancelButton();
    void clickBackupSetButton(const std::shared_ptr<BackupSet>& set);
    void toggleSet(const std::shared_ptr<BackupSet>& set);
    void clickAddBackupSetButton();
    void clickRemoveBackupSetButton();
    void clickEditBackupSetButton();
    void clickRestoreDefaultBackupSetsButton() {}

    // Main-thread ends of the sign-in.
    void loginSucceeded();
    void loginFailed();
    void quitApplication();

    // State, for the application's tests and the screenshot probe.
    bool accountLoaded() const { return accountLoaded_; }
    bool windowIsLarge() const { return windowIsLarge_; }
    int64_t quota() const { return quota_; }
    int64_t otherMachineUsage() const { return otherMachineUsage_; }
    int64_t totalFiles() const { return totalFiles_; }
    int64_t totalBytes() const { return totalBytes_; }
    int64_t filesystemFiles() const { return filesystemFiles_; }
    int64_t backupSetsFiles() const { return backupSetsFiles_; }
    ChurnMachine& churnMachine() { return *churnMachine_; }
    ChurnMachine& disabledSetsChurnMachine() { return *disabledSetsChurnMachine_; }
    QUndoStack* undoStack() const { return undoStack_; }
    BackupSetTableModel* backupSetTableModel() const { return backupSetTableModel_; }
    bool signInRunning() const;

    QTabWidget* setsFilesystemTabView() const { return setsFilesystemTabView_; }
    QLabel* totalFilesTextField() const { return totalFilesTextField_; }
    QLabel* quotaTextField() const { return quotaTextField_; }
    QProgressBar* quotaLevelIndicator() const { return quotaLevelIndicator_; }
    QLabel* otherMachineUsageTextField() const { return otherMachineUsageTextField_; }
    QPushButton* saveButton() const { return saveButton_; }
    QLabel* loadingAccountText() const { return loadingAccountText_; }
    StateProgressIndicator* loadAccountProgressIndicator() const {
        return loadAccountProgressIndicator_;
    }
    QTableView* backupSetsTableView() const { return backupSetsTableView_; }
    QLabel* setsSummaryTextField() const { return setsSummaryTextField_; }
    // Shown only while sets of state.db were left out (Configuration::setsLeftOut).
    QLabel* setsLeftOutTextField() const { return setsLeftOutTextField_; }
    QColumnView* pathNodesBrowserView() const { return pathNodesBrowserView_; }
    QCheckBox* selectedFileButton() const { return selectedFileButton_; }
    QLabel* filesystemSummaryTextField() const { return filesystemSummaryTextField_; }

  private:
    struct SignInState;

    void buildWindow();
    QWidget* buildSetsPage();
    QLabel* buildSetsLeftOutNotice();
    QWidget* buildFilesPage();
    void setupFilesystemRootNodes();
    void startChurning();
    void markEdited();
    std::shared_ptr<BackupSet> selectedSet() const;
    ChurnMachine& machineCounting(const BackupSet& set);
    static void startFreshCount(BackupSet& set);

    // Sign-in thread.
    void runLoginThread(const std::shared_ptr<SignInState>& state);
    void signIn(SignInState& state);
    LoginAnswer askForLogin(SignInState& state, const std::optional<std::string>& storedUser);
    void finishSignIn(Configuration& configuration, const AccountSignIn::Request& request,
                      const AccountSignIn::Answer& answer);
    // Any thread (the sign-in and churn threads): the call runs on the main thread unless the
    // controller is gone by then.
    void onMainThread(std::function<void(ConfigurationController&)> call);
    // Main thread.
    LoginAnswer runLoginWindow(const std::optional<std::string>& storedUser);
    void showSignInError(int64_t code);
    void showConfigurationFailure(const std::string& reason);
    void stopLoginThread();

    bool confirmStorageLimit();
    // False (with an alert) when the selection could not be stored.
    bool saveSelection();
    void writeDump();
    void windowWillClose();

    Context context_;
    std::unique_ptr<QMainWindow> window_;
    QTabWidget* setsFilesystemTabView_ = nullptr;
    QLabel* totalFilesTextField_ = nullptr;
    QLabel* quotaTextField_ = nullptr;
    QProgressBar* quotaLevelIndicator_ = nullptr;
    QLabel* otherMachineUsageTextField_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QLabel* loadingAccountText_ = nullptr;
    StateProgressIndicator* loadAccountProgressIndicator_ = nullptr;
    QTableView* backupSetsTableView_ = nullptr;
    BackupSetTableModel* backupSetTableModel_ = nullptr;
    QLabel* setsSummaryTextField_ = nullptr;
    QLabel* setsLeftOutTextField_ = nullptr;
    QColumnView* pathNodesBrowserView_ = nullptr;
    SelectionBrowserModel* browserModel_ = nullptr;
    QLabel* selectedFileImageView_ = nullptr;
    QCheckBox* selectedFileButton_ = nullptr;
    QLabel* filesystemSummaryTextField_ = nullptr;
    QProgressBar* filesystemChurningProgressIndicator_ = nullptr;
    QUndoStack* undoStack_ = nullptr;

    std::vector<PathNode::Ptr> rootPathNodes_;
    std::vector<std::vector<std::string>> rootPaths_;
    PathNode::Ptr rootPathNode_;
    std::unique_ptr<ChurnMachine> churnMachine_;
    std::unique_ptr<ChurnMachine> disabledSetsChurnMachine_;
    std::vector<uint64_t> observers_;
    std::map<std::string, std::string> browserPathToFSPathCache_;

    bool accountLoaded_ = false;
    bool windowIsLarge_ = false;
    bool closing_ = false;
    int64_t backupSetsFiles_ = 0;
    int64_t backupSetsBytes_ = 0;
    int64_t filesystemFiles_ = 0;
    int64_t filesystemBytes_ = 0;
    int64_t totalFiles_ = 0;
    int64_t totalBytes_ = 0;
    int64_t quota_ = -1;
    int64_t otherMachineUsage_ = 0;

    // Set before the sign-in thread starts and not changed while it runs.
    std::shared_ptr<ThreadRecord> mainThread_;
    std::shared_ptr<SignInState> signIn_;
    std::thread loginThread_;
    // Calls handed to the main thread check it: the window may be gone when one arrives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavi
