#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QVRError.h"
#include "model/RestoreFile.h"
#include "model/RestoreQueue.h"
#include "model/SQLiteManifest.h"
#include "restore/MainThreadCalls.h"
#include "restore/RestoreContext.h"
#include "restore/engine/RestorePathNode.h"

namespace tavi {

class RestoreBrowserModel;
class RestoreRun;
class RestoreWindow;
class SelectionStatistics;

// The restore window of Tavi Restore: the user browses the backed-up files as they were at a
// backup time (or the latest content of everything, "All Files"), sees what the selection holds,
// and restores it into a folder; a restore that did not finish is offered again from the user's
// own restore queue, naming the folder it was meant for. Where that queue cannot be kept, the
// window says so, and why, under the selection's totals.
//
// Start-up: the splash shows while the thread "setup" brings manifest.db up to date with the
// storage server (a failure only leaves the last local copy to browse) and reads the backup
// times; then the window opens at "All Files" on the home folder with the desktop folder (the
// home folder where there is none) as the destination, and 1 s later a saved restore is offered
// again. A manifest.db that refuses this user is said so in the window.
//
// Threads: everything here runs on the main thread but the three workers: "setup", "stats"
// (SelectionStatistics) and "restore" (RestoreRun). They reach the window only through
// MainThreadCalls: progress and texts without waiting, the end of a restore (its alerts and the
// closing of the sheet) waiting. Closing the window stops and joins every worker before the
// closed handler runs; so does the destructor.
//
// Failures end in an alert (or, for the manifest sync at start, a log line), never an
// exception: a refused account or key, a manifest query that fails, a full disk. How each
// restore ended (finished, stopped, ended with an error, with files left) is said in the window
// too, where a desktop without notifications shows nothing else.
class RestoreFilesController : public QObject {
  public:
    static constexpr double kResumeCheckDelaySeconds = 1.0;
    // Steps of the status sheet's progress bar, whatever the restore's size.
    static constexpr int kProgressSteps = 1000;
    // In place of the selection's totals when manifest.db refuses this user: the window would
    // otherwise stay empty without a word.
    static constexpr char kAccessDeniedText[] =
        "Your user account may not read Tavi's backups on this computer. Ask your administrator "
        "to add it to the group \"tavi\", then log out and log in again.";

    explicit RestoreFilesController(RestoreContext context);
    ~RestoreFilesController() override;

    RestoreWindow& window() { return *window_; }
    RestoreBrowserModel& browserModel() { return *model_; }
    // Runs once every worker has stopped after the window was closed.
    void setClosedHandler(std::function<void()> handler) { closedHandler_ = std::move(handler); }

    // Shows the splash and starts the set-up thread.
    void awakeFromNib();
    bool setupFinished() const { return setupFinished_; }

    // The backup-time menu's action: the epoch of that item, keeping the browser's path.
    void changeDate(int menuIndex);
    // Nothing when the epoch is the one shown; otherwise a new tree at that epoch, showing path
    // (or the home folder, when path does not exist then), and new selection totals.
    void changeSelectedDate(int64_t epoch, const std::string& path);
    int64_t selectedEpoch() const { return selectedEpoch_; }
    const RestorePathNode::Ptr& rootPathNode() const { return rootPathNode_; }
    // The path of the browser's current item; "/" for none.
    std::string browserPath() const;
    std::vector<RestorePathNode*> selectedPathNodes() const;
    // The browser's action: totals of the new selection.
    void clickFileBrowser() { updateSelectionInfoText(); }
    void updateSelectionInfoText();

    void browseForDestinationFolder();
    void setDestinationPath(const std::string& path);
    const std::string& destinationPath() const { return destinationPath_; }

    // The Restore button: the destination's checks, then the selection restored into it.
    void clickRestoreFiles();
    // "Restore to…": a folder from the chooser, with the same checks.
    void clickRestoreTo();
    void restoreSelectedFilesToDirectory(const std::string& folder);
    void restoreNodes(const std::vector<RestorePathNode*>& nodes, const std::string& folder);
    // Checks the key and the free space, then starts the thread "restore" on the records, which
    // all lie below root.
    void restoreFileInfos(RestoreRequest records, const std::string& root);
    void clickCancelRestore();
    bool restoring() const { return restoreThread_.joinable(); }
    // Offers the user's saved restore, if any, for resuming.
    void checkForUnrestoredFiles();

    // Closing the window: stops every worker, then the closed handler.
    void windowWillClose();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void connectWindow();
    void runSetup();
    void finishSetup(const std::vector<int64_t>& epochs);
    // Without a queue, the window says why a restore could not be resumed.
    void openRestoreQueue();
    bool showPath(const std::string& path);
    bool destinationAccepted(const std::string& folder);
    void showRestoreStatus();
    void startRestoreThread(RestoreRequest records, Bytes key, const std::string& root,
                            int64_t total);
    void runRestore();
    void restoreThreadEnded();
    void finishRestoreWithError(const std::optional<QVRError>& error);
    void checkForUnrestoredFiles(const RestoreRequest& left);
    void continuePreviousRestore(RestoreQueue::Saved saved);
    void endRestore();
    void setProgressBarValue(uint64_t bytes);
    void alertRestoreError(const std::string& reason);
    void stopWorkers();

    RestoreContext context_;
    std::unique_ptr<RestoreWindow> window_;
    std::unique_ptr<RestoreBrowserModel> model_;
    MainThreadCalls mainCalls_;
    // The main thread's manifest object; the "stats" and "restore" threads use it too, each
    // through its own connection.
    std::unique_ptr<SQLiteManifest> manifest_;
    // The user's own queue, opened with the window; the "restore" thread takes files off it
    // through its own connection. Without one a restore cannot be resumed.
    std::unique_ptr<RestoreQueue> queue_;
    RestorePathNode::Ptr rootPathNode_;
    std::string destinationPath_;
    int64_t selectedEpoch_ = 0;
    bool setupFinished_ = false;
    bool closing_ = false;
    // Set while the browser's path is being set, so the totals are asked for once.
    bool showingPath_ = false;
    uint64_t resumeCheck_ = 0;
    std::function<void()> closedHandler_;
    std::unique_ptr<SelectionStatistics> statistics_;
    std::thread setupThread_;

    // The running restore: made and joined on the main thread, run on "restore".
    std::unique_ptr<RestoreRun> restoreRun_;
    std::thread restoreThread_;
    int64_t restoreTotal_ = 0;
    // "3 files (1.2 MB) into Documents", for the line that says how the restore ended.
    std::string restoreWhat_;
    // The newest byte count, and whether a call to show it is on its way to the main thread.
    std::atomic<uint64_t> progressBytes_{0};
    std::atomic<bool> progressPosted_{false};
};

}  // namespace tavi
