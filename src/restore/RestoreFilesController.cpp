/*
 * Drives the restore window. A set-up thread syncs the manifest and reads the backup times, then
 * finishSetup on the main thread opens the window's own manifest, the restore queue and the
 * selection statistics, and shows the latest backup. Changing the date rebuilds the
 * RestorePathNode root for that epoch and hands it to the model. A restore gathers the selected
 * nodes' records, saves them to the queue, checks the key and free space, then runs a RestoreRun
 * on its own thread. Workers reach the window only through mainCalls_; stopWorkers closes it,
 * cancels work and joins both threads.
 */
#include "restore/RestoreFilesController.h"

#include <dirent.h>
#include <openssl/crypto.h>

#include <QColumnView>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <cinttypes>
#include <filesystem>

#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/SQLiteException.h"
#include "foundation/StringAdditions.h"
#include "foundation/ThreadUtilities.h"
#include "model/Configuration.h"
#include "model/KorvelClientFactory.h"
#include "model/ManifestSync.h"
#include "restore/BackupTimeMenu.h"
#include "restore/FolderChooser.h"
#include "restore/RestoreBrowserModel.h"
#include "restore/RestoreWindow.h"
#include "restore/SelectionStatistics.h"
#include "restore/engine/RestoreRun.h"
#include "transfer/KorvelClient.h"
#include "transfer/KorvelProtocol.h"
#include "widgets/Alerts.h"
#include "widgets/DelayedCalls.h"
#include "widgets/QVRUserNotifications.h"
#include "widgets/ShownNames.h"

namespace tavi {

namespace {

// The folder a restore writes into, as its records and its saved queue name it.
std::string folderRoot(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Trailing slashes are dropped but "/" stays: "/tmp/out//" gives "/tmp/out".
    return folder;
}

std::string folderBase(const std::string& folder) {
    // Example: "/tmp/out" gives "/tmp/out/"; "/" stays as it is.
    return folder.ends_with('/') ? folder : folder + "/";
}

// Whether the folder can be listed, and whether it holds anything.
std::optional<bool> folderIsEmpty(const std::string& folder) {
    // An empty path and a folder that cannot be opened both give nothing, which
    // destinationAccepted answers with "Please choose a destination".
    DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str());
    if (!dir) return std::nullopt;
    bool empty = true;
    // Stops at the first entry other than "." and "..".
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return empty;
}

// The offer to resume names the folder the files would go to, as the queue holds it.
std::string resumeText(const RestoreQueue::Saved& saved) {
    const size_t files = saved.files.size();
    return "Your last restore ended with " + std::to_string(files) +
           (files == 1 ? " file unrestored. Would you like to continue restoring it"
                       : " files unrestored. Would you like to continue restoring these files") +
           " to the folder \u201C" + stringForShowingName(saved.root) + "\u201D?";
}

// Said once, in the window, when the user's restore queue cannot be kept; the reason names
// folders, whose names are shown escaped.
std::string queueRefusedText(const std::string& problem) {
    return "A restore that is interrupted cannot be resumed: " +
           stringForShowingName(problem) + ".";
}

// The desktop folder where it exists, else the home folder: a destination that does not exist
// would only be refused at the click.
std::string firstDestination(const RestoreContext& context) {
    std::error_code error;
    // A query that fails counts as no desktop folder.
    return std::filesystem::is_directory(context.desktopFolder, error) ? context.desktopFolder
                                                                       : context.homeFolder;
}

std::string restoringText(int64_t total, size_t files) {
    return "Restoring " + stringForHumanSizeWithBytes(static_cast<uint64_t>(total)) + " (" +
           stringForLongLongWithCommas(static_cast<int64_t>(files)) + " " +
           (files == 1 ? "file" : "files") + ")";
}

// "3 files (1.2 MB)"
std::string filesText(int64_t total, size_t files) {
    return stringForLongLongWithCommas(static_cast<int64_t>(files)) + " " +
           (files == 1 ? "file" : "files") + " (" +
           stringForHumanSizeWithBytes(static_cast<uint64_t>(total)) + ")";
}

}  // namespace

// mainCalls_ uses this controller as its context, so queued calls are dropped along with it.
RestoreFilesController::RestoreFilesController(RestoreContext context)
    : context_(std::move(context)),
      window_(std::make_unique<RestoreWindow>()),
      model_(std::make_unique<RestoreBrowserModel>()),
      mainCalls_(this) {
    // The model is set before connectWindow(), since setModel() gives the view the selection model
    // that the connection listens to.
    window_->fileBrowser()->setModel(model_.get());
    connectWindow();
}

RestoreFilesController::~RestoreFilesController() {
    // Cancels and joins any worker, so no thread outlives the controller.
    stopWorkers();
}

void RestoreFilesController::connectWindow() {
    window_->installEventFilter(this);
    connect(window_->datePicker(), qOverload<int>(&QComboBox::activated), this,
            [this](int index) { changeDate(index); });
    connect(window_->fileBrowser()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] {
                // showingPath_ silences the selection changes caused by moving through the columns
                // programmatically; changeSelectedDate updates the totals once at the end.
                if (!showingPath_) clickFileBrowser();
            });
    connect(window_->chooseDestinationButton(), &QPushButton::clicked, this,
            [this] { browseForDestinationFolder(); });
    connect(window_->restoreFilesButton(), &QPushButton::clicked, this,
            [this] { clickRestoreFiles(); });
    connect(window_->restoreToButton(), &QPushButton::clicked, this, [this] { clickRestoreTo(); });
    connect(window_->statusPanelCancelButton(), &QPushButton::clicked, this,
            [this] { clickCancelRestore(); });
}

bool RestoreFilesController::eventFilter(QObject* watched, QEvent* event) {
    // Passes the event on, so the close goes ahead after the workers stop.
    if (watched == window_.get() && event->type() == QEvent::Close) windowWillClose();
    return QObject::eventFilter(watched, event);
}

// ---- Start-up

void RestoreFilesController::awakeFromNib() {
    window_->showSplash();
    // finishSetup joins this thread once the thread has posted its result.
    setupThread_ = std::thread([this] { runSetup(); });
}

void RestoreFilesController::runSetup() {
    setThreadName("setup");
    std::vector<int64_t> epochs;
    // The set-up thread opens its own manifest object, and finishSetup opens another for the
    // window, so the two threads share none.
    if (std::unique_ptr<SQLiteManifest> manifest = context_.openManifest()) {
        try {
            std::unique_ptr<Configuration> configuration = Configuration::configuration();
            if (configuration) {
                std::unique_ptr<KorvelClient> client =
                    KorvelClientFactory::clientForConfiguration(*configuration);
                // An offline start browses the last local copy.
                ManifestSync::syncSqliteManifest(*client, manifest.get(), false);
            }
        } catch (const QVRException& e) {
            // A failed sync is only logged; browsing goes on from the local copy.
            QVRLog("The manifest was not brought up to date: %s", e.what());
        }
        try {
            epochs = manifest->epochsWithSimpleMaps();
        } catch (const SQLiteException& e) {
            // The epochs stay empty, so the menu holds only "All Files".
            QVRLogError("Could not read the backup times: %s", e.what());
        }
    }
    // The epochs are copied into the call, and the window is touched only on the main thread; if
    // closing comes first, the call is dropped and stopWorkers joins the thread instead.
    mainCalls_.post([this, epochs] { finishSetup(epochs); });
}

void RestoreFilesController::finishSetup(const std::vector<int64_t>& epochs) {
    // The thread has already posted, so the join waits only for runSetup to return.
    setupThread_.join();
    manifest_ = context_.openManifest();
    openRestoreQueue();
    if (manifest_) {
        // Results are posted rather than set directly, so the window is changed only on the main
        // thread whichever thread calls back.
        statistics_ = std::make_unique<SelectionStatistics>(
            *manifest_, [this](const std::string& text, bool passing) {
                mainCalls_.post(
                    [this, text, passing] { window_->setSelectionInfo(text, passing); });
            });
    }
    window_->setBackupTimes(BackupTimeMenu::items(epochs));
    window_->closeSplash();
    window_->showCentred();
    setupFinished_ = true;
    setDestinationPath(firstDestination(context_));
    changeSelectedDate(kEpochLatest, context_.homeFolder);
    // Only when no manifest opened and the check finds that the user lacks permission.
    if (!manifest_ && context_.manifestAccessDenied && context_.manifestAccessDenied()) {
        window_->setSelectionInfo(kAccessDeniedText, false);
    }
    // resumeCheck_ is zeroed before the check runs, so stopWorkers does not cancel a call that has
    // already fired.
    resumeCheck_ = context_.delayedCalls->schedule(kResumeCheckDelaySeconds, [this] {
        resumeCheck_ = 0;
        checkForUnrestoredFiles();
    });
}

void RestoreFilesController::openRestoreQueue() {
    if (!context_.openRestoreQueue) return;
    std::string problem;
    queue_ = context_.openRestoreQueue(&problem);
    if (!queue_) window_->showQueueNotice(queueRefusedText(problem));
}

// ---- Browsing

void RestoreFilesController::changeDate(int menuIndex) {
    // Keeps the folder now shown, so the browser stays where it was in the new epoch.
    changeSelectedDate(window_->backupTimeTag(menuIndex), browserPath());
}

void RestoreFilesController::changeSelectedDate(int64_t epoch, const std::string& path) {
    // Choosing the epoch already shown changes nothing.
    if (epoch == selectedEpoch_) return;
    selectedEpoch_ = epoch;
    QVRLogDebug("[restore] Release root path node");
    {
        // The column view follows the selection model's signals; only the totals wait.
        showingPath_ = true;
        // The model lets go of the old tree first, so the view drops its indexes into it before
        // the nodes are released.
        model_->setRoot(nullptr);
        rootPathNode_.reset();
        QVRLogDebug("[restore] Generate new root path node for epoch %" PRId64, epoch);
        // With no manifest the root stays null and the browser is empty.
        if (manifest_) rootPathNode_ = RestorePathNode::rootNode(*manifest_, epoch);
        QVRLogDebug("[restore] Load root column");
        model_->setRoot(rootPathNode_);
        if (!path.empty()) {
            QVRLogDebug("[restore] Set path and load columns");
            // Falls back to the home folder when the path is not in this epoch; if that fails too,
            // the browser stays at the root.
            if (!showPath(path)) showPath(context_.homeFolder);
        }
        showingPath_ = false;
    }
    updateSelectionInfoText();
}

bool RestoreFilesController::showPath(const std::string& path) {
    if (!rootPathNode_ || path.empty()) return false;
    PathNode::Ptr node = rootPathNode_->nodeAtRelativePath(path);
    if (!node) return false;
    // Making the node current opens the column view's columns down to it.
    window_->fileBrowser()->setCurrentIndex(model_->indexForNode(node.get()));
    return true;
}

std::string RestoreFilesController::browserPath() const {
    RestorePathNode* node = model_->nodeForIndex(window_->fileBrowser()->currentIndex());
    // "/" when nothing is current.
    return node ? node->path() : "/";
}

std::vector<RestorePathNode*> RestoreFilesController::selectedPathNodes() const {
    QModelIndexList selected = window_->fileBrowser()->selectionModel()->selectedIndexes();
    // Sorted into index order, so the nodes come out in a fixed order whatever order they were
    // clicked in.
    std::sort(selected.begin(), selected.end());
    std::vector<RestorePathNode*> nodes;
    for (const QModelIndex& index : selected) {
        if (RestorePathNode* node = model_->nodeForIndex(index)) nodes.push_back(node);
    }
    return nodes;
}

void RestoreFilesController::updateSelectionInfoText() {
    if (!statistics_) return;
    std::vector<SelectionStatistics::Item> items;
    for (RestorePathNode* node : selectedPathNodes()) {
        items.push_back({node->path(), node->isDirectory(), static_cast<int64_t>(node->size())});
    }
    statistics_->count(std::move(items), selectedEpoch_);
}

// ---- Destination

void RestoreFilesController::browseForDestinationFolder() {
    // Cancelling leaves the destination as it was.
    if (std::optional<std::string> folder =
            context_.folderChooser->chooseFolder(destinationPath_)) {
        setDestinationPath(*folder);
    }
}

void RestoreFilesController::setDestinationPath(const std::string& path) {
    destinationPath_ = path;
    window_->setDestination(path);
}

bool RestoreFilesController::destinationAccepted(const std::string& folder) {
    std::optional<bool> empty = folderIsEmpty(folder);
    if (!empty) {
        context_.alerts->runAlert("chooseDestination", "Please choose a destination",
                                  "You must choose a folder to restore the files into.", "OK");
        return false;
    }
    if (*empty) return true;
    // Only "Continue" accepts a folder that is not empty.
    return context_.alerts->runAlert(
               "destinationNotEmpty", "Destination is not empty",
               "The destination folder is not empty. If there are files being restored with the "
               "same name as files in the destination folder, they will be overwritten. Continue?",
               "Continue", "Cancel") == Alerts::Answer::Default;
}

// ---- Restoring

void RestoreFilesController::clickRestoreFiles() {
    if (destinationAccepted(destinationPath_)) restoreSelectedFilesToDirectory(destinationPath_);
}

void RestoreFilesController::clickRestoreTo() {
    std::optional<std::string> folder = context_.folderChooser->chooseFolder(destinationPath_);
    // "Restore To" checks the chosen folder the same way but does not make it the destination.
    if (folder && destinationAccepted(*folder)) restoreSelectedFilesToDirectory(*folder);
}

void RestoreFilesController::restoreSelectedFilesToDirectory(const std::string& folder) {
    restoreNodes(selectedPathNodes(), folder);
}

void RestoreFilesController::restoreNodes(const std::vector<RestorePathNode*>& nodes,
                                          const std::string& folder) {
    // A second restore while one runs, or any restore without a manifest, is ignored before the
    // status sheet opens.
    if (restoring() || !manifest_) return;
    showRestoreStatus();
    // base ends in "/" for building destinations; root has none for the queue and the messages.
    const std::string base = folderBase(folder);
    const std::string root = folderRoot(folder);
    RestoreRequest records;
    try {
        for (RestorePathNode* node : nodes) {
            node->addFileInfosToDictionary(records, base, true);
            // A resource fork marks the main record as having one and is added as its own record
            // under the fork's filename.
            if (std::optional<RestoreFile> fork = node->resourceForkInfo(base)) {
                auto file = records.find(node->path());
                if (file != records.end()) file->second.hasResourceFork = true;
                records[fork->filename] = std::move(*fork);
            }
        }
        std::vector<RestoreFile> saved;
        for (const auto& [name, file] : records) saved.push_back(file);
        // Saved before the run starts, so an interrupted restore can be offered again; without a
        // queue the restore runs unsaved.
        if (queue_) queue_->save(saved, root);
    } catch (const QVRException& e) {
        QVRLogError("Could not prepare the restore: %s", e.what());
        // Hides the status sheet opened by showRestoreStatus.
        endRestore();
        alertRestoreError(e.what());
        return;
    }
    restoreFileInfos(std::move(records), root);
}

void RestoreFilesController::restoreFileInfos(RestoreRequest records, const std::string& root) {
    if (records.empty()) {
        context_.alerts->runAlert("selectFiles", "Please select one or more files",
                                  "You must select files to restore.", "OK");
        endRestore();
        // Posted, so the offer of a saved restore comes after this alert has closed.
        mainCalls_.post([this] { checkForUnrestoredFiles(); });
        return;
    }
    Bytes key;
    try {
        std::unique_ptr<Configuration> configuration = Configuration::configuration();
        if (!configuration)
            throw QVRException("ConfigurationError", "The settings could not be read.");
        key = KorvelClientFactory::contentKeyForConfiguration(*configuration);
    } catch (const QVRException& e) {
        QVRLog("Restore refused: %s", e.what());
        endRestore();
        alertRestoreError(e.reason());
        return;
    }
    int64_t total = 0;
    // Negative sizes count as zero: sizes 100, -1 and 50 give 150.
    for (const auto& [name, file] : records) total += std::max<int64_t>(file.filesize, 0);
    // Free space at the first record's destination, or at its nearest existing parent.
    std::optional<uint64_t> free = context_.freeSpace(records.begin()->second.destination);
    // Unknown free space skips the check; equal counts as too little: 150 free for a total of 150
    // asks the user.
    if (free && *free <= static_cast<uint64_t>(total)) {
        const std::string text = "There is " + stringForHumanSizeWithBytes(*free) +
                                 " free on the target device, but " +
                                 stringForHumanSizeWithBytes(static_cast<uint64_t>(total)) +
                                 " is needed to restore all selected files.";
        if (context_.alerts->runAlert("notEnoughSpace", "Not enough free space", text, "Continue",
                                      "Cancel") != Alerts::Answer::Default) {
            // Wiped before it is dropped; on the path that continues, the key is moved into the
            // run.
            OPENSSL_cleanse(key.data(), key.size());
            endRestore();
            return;
        }
    }
    context_.notifications->postNotification(QVRUserNotifications::QVRRestoreStartedNotification,
                                             restoringText(total, records.size()));
    // Kept for the result messages shown when the run ends.
    restoreWhat_ = filesText(total, records.size()) + " into " +
                   ShownNames::name(root).toStdString();
    startRestoreThread(std::move(records), std::move(key), root, total);
}

void RestoreFilesController::showRestoreStatus() {
    window_->showStatusSheet();
    window_->statusPanelText()->setText(tr("Preparing files..."));
    window_->statusPanelCancelButton()->setEnabled(false);
}

void RestoreFilesController::startRestoreThread(RestoreRequest records, Bytes key,
                                                const std::string& root, int64_t total) {
    restoreTotal_ = total;
    // Progress state is reset, since it may still hold values from an earlier run.
    progressBytes_ = 0;
    progressPosted_ = false;
    window_->setProgressRange(kProgressSteps);
    window_->statusPanelCancelButton()->setEnabled(true);
    window_->statusPanelText()->setText(tr("Connecting to server..."));
    RestoreRun::Listener listener;
    listener.progress = [this](uint64_t bytes) {
        progressBytes_ = bytes;
        // At most one call on its way: the download asks every 4096 bytes.
        if (progressPosted_.exchange(true)) return;
        mainCalls_.post([this] {
            // Cleared before the value is read, so a later report can post again; the call shows
            // the latest bytes, not those of the report that posted it.
            progressPosted_ = false;
            setProgressBarValue(progressBytes_);
        });
    };
    listener.startedFile = [this](const std::string& destination) {
        mainCalls_.post([this, destination] {
            window_->statusPanelText()->setText(ShownNames::name(destination));
        });
    };
    // queue_ may be null, in which case the run has no queue.
    restoreRun_ = std::make_unique<RestoreRun>(std::move(records), std::move(key), root,
                                               queue_.get(), std::move(listener));
    // Started only once restoreRun_ is set, since runRestore reads it.
    restoreThread_ = std::thread([this] { runRestore(); });
}

void RestoreFilesController::runRestore() {
    setThreadName("restore");
    const std::optional<QVRError> error = restoreRun_->run();
    // A copy of the records still left, taken on this thread before the main thread is asked.
    const RestoreRequest left = restoreRun_->records();
    // Each step waits for the main thread, so the modal alerts come one after another; after
    // close() the waits return at once and the thread runs to its end.
    mainCalls_.postAndWait([&] { finishRestoreWithError(error); });
    // Only without an error, since an error has already been reported.
    if (!error) mainCalls_.postAndWait([&] { checkForUnrestoredFiles(left); });
    mainCalls_.postAndWait([this] { endRestore(); });
    // Posted without waiting: restoreThreadEnded joins this very thread, which ends right after
    // the post.
    mainCalls_.post([this] {
        restoreThreadEnded();
        checkForUnrestoredFiles();
    });
}

void RestoreFilesController::restoreThreadEnded() {
    restoreThread_.join();
    restoreRun_.reset();
}

void RestoreFilesController::setProgressBarValue(uint64_t bytes) {
    // A zero total leaves the bar as it is, avoiding a division by zero.
    if (restoreTotal_ <= 0) return;
    const uint64_t total = static_cast<uint64_t>(restoreTotal_);
    // Bytes past the total count as the total; 300 of 1200 bytes gives a quarter of
    // kProgressSteps.
    const uint64_t steps = std::min<uint64_t>(bytes, total) * kProgressSteps / total;
    window_->progressIndicator()->setValue(static_cast<int>(steps));
}

void RestoreFilesController::finishRestoreWithError(const std::optional<QVRError>& error) {
    // A cancel by the user is reported as stopped, not as an error.
    if (!error || error->code() == kCancelledByUser) {
        window_->showRestoreResult((error ? "Restore stopped: " : "Restore finished: ") +
                                   restoreWhat_ + (error ? ", not all restored." : "."));
        context_.notifications->postNotification(
            QVRUserNotifications::QVRRestoreFinishedNotification);
        return;
    }
    window_->showRestoreResult("Restore ended with an error: " + restoreWhat_ +
                               ", not all restored.");
    alertRestoreError(error->localizedDescription());
}

void RestoreFilesController::alertRestoreError(const std::string& reason) {
    context_.alerts->runAlert("restoreError", "Error restoring files",
                              reason + "\nSome files were not restored.", "OK");
}

void RestoreFilesController::checkForUnrestoredFiles(const RestoreRequest& left) {
    // Nothing left means nothing to report.
    if (left.empty()) return;
    window_->showRestoreResult("Restore finished: " + restoreWhat_ + ", not all restored.");
    context_.alerts->runAlert(
        "filesNotRestored", "Error restoring files",
        "Some files were not restored successfully. Please try again later or contact support.",
        "OK");
}

void RestoreFilesController::endRestore() {
    window_->hideStatusSheet();
}

void RestoreFilesController::clickCancelRestore() {
    // Disabled first, so clicking again does nothing; the run may already be gone.
    window_->statusPanelCancelButton()->setEnabled(false);
    if (restoreRun_) restoreRun_->cancel();
}

void RestoreFilesController::checkForUnrestoredFiles() {
    // No offer while closing or restoring, or without a queue.
    if (closing_ || restoring() || !queue_) return;
    RestoreQueue::Saved saved;
    try {
        saved = queue_->saved();
    } catch (const SQLiteException& e) {
        QVRLogError("Could not read the saved restore: %s", e.what());
        return;
    }
    if (saved.files.empty()) return;
    switch (context_.alerts->runAlert("incompleteRestore", "Incomplete Restore", resumeText(saved),
                                      "Continue Restore", "Cancel")) {
        case Alerts::Answer::Default:
            continuePreviousRestore(std::move(saved));
            break;
        // "Cancel" throws the saved restore away; AlreadyOpen leaves it for a later check.
        case Alerts::Answer::Alternate:
            try {
                queue_->clear();
            } catch (const SQLiteException& e) {
                QVRLogError("Could not clear the saved restore: %s", e.what());
            }
            break;
        case Alerts::Answer::AlreadyOpen:
            break;
    }
}

void RestoreFilesController::continuePreviousRestore(RestoreQueue::Saved saved) {
    if (closing_ || restoring()) return;
    showRestoreStatus();
    // Skips the destination check and does not save again: the queue already holds these records.
    restoreFileInfos(std::move(saved.files), saved.root);
}

// ---- Closing

void RestoreFilesController::windowWillClose() {
    // A second close does nothing.
    if (closing_) return;
    stopWorkers();
    window_->closeSplash();
    if (closedHandler_) closedHandler_();
}

void RestoreFilesController::stopWorkers() {
    // Set first, so any resume check still on its way bails out.
    closing_ = true;
    if (resumeCheck_) context_.delayedCalls->cancel(resumeCheck_);
    resumeCheck_ = 0;
    // Nothing a worker hands over runs any more, and a worker waiting for the main thread goes on.
    mainCalls_.close();
    // Dropped once calls are closed, so anything it posts afterwards no longer runs.
    statistics_.reset();
    if (restoreRun_) restoreRun_->cancel();
    // The set-up thread's manifest sync polls it too.
    globalBackupCancelled = true;
    RestoreWindow::closeModalDialogs();
    // Both joins can return: calls are closed, the run is cancelled, and the sync polls the global
    // flag.
    if (setupThread_.joinable()) setupThread_.join();
    if (restoreThread_.joinable()) restoreThread_.join();
    restoreRun_.reset();
    // Reset after the joins, so a later run in this process is not taken as cancelled.
    globalBackupCancelled = false;
}

}  // namespace tavi
