/*
 * Builds the backup-selection window and keeps it in step with the backup-set list, the filesystem
 * tree, the account and the quota. The constructor only builds widgets; windowDidLoad then makes
 * the path-node tree, starts a sign-in thread and two churn machines. The first machine counts
 * active sets and the browser's choices and feeds every total; the second counts inactive sets,
 * which only the set table shows. Work from the sign-in thread and from churn notifications
 * reaches the widgets through onMainThread, which drops calls once the destructor has cleared
 * alive_. Edits go through the undo stack and mark the window edited; Save checks the quota and
 * the selection, writes the configuration and closes, and closing stores the counts and quits.
 */
#include "config/ConfigurationController.h"

#include <openssl/crypto.h>

#include <QCheckBox>
#include <QColumnView>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QUndoCommand>
#include <QUndoStack>
#include <QVBoxLayout>
#include <algorithm>
#include <condition_variable>
#include <cstdio>

#include "config/BackupSetTableModel.h"
#include "config/LoginWindowController.h"
#include "config/RefreshProgressCell.h"
#include "config/SelectionBrowserModel.h"
#include "foundation/ConfigurationDatabase.h"
#include "foundation/InterThreadMessaging.h"
#include "foundation/Mutex.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/StringAdditions.h"
#include "foundation/ThreadUtilities.h"
#include "model/BackupFilesystem.h"
#include "model/BackupSet.h"
#include "model/ChurnFile.h"
#include "model/ChurnOperation.h"
#include "model/ChurnSet.h"
#include "model/ChurnSetCached.h"
#include "model/ChurnStats.h"
#include "model/FilesystemBackupSet.h"
#include "model/SettingsKeys.h"
#include "runtime/NotificationCenter.h"
#include "widgets/PathNodeCell.h"
#include "widgets/ShownNames.h"
#include "widgets/StateProgressIndicator.h"
#include "widgets/WholeColumnView.h"

namespace tavi {

namespace {

// The error codes that signIn and showSignInError tell apart; a refusal is asked again, and any
// code other than these two is shown as a failure to reach the servers.
constexpr int64_t kInvalidLogin = 4;
constexpr int64_t kTooManyComputers = 0x8000000e;
// The quota bar runs from 0 to this value, so the used fraction is shown in thousandths: a quarter
// of the quota sets the bar to 250.
constexpr int kLevelScale = 1000;

// The code as 32-bit hexadecimal, the form the log lines use.
std::string hex(int64_t code) {
    // Sixteen bytes hold the eight hex digits of a 32-bit value and the terminator; the cast keeps
    // a negative or wider code to eight digits, so -1 prints as ffffffff.
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<uint32_t>(code));
    return text;
}

// A negative count is shown as zero instead of wrapping round to a huge unsigned size.
std::string humanSize(int64_t bytes) {
    return stringForHumanSizeWithBytes(static_cast<uint64_t>(std::max<int64_t>(0, bytes)));
}

// Only exactly one takes the singular, so zero reads "0 files".
std::string filesWord(int64_t count) {
    return count == 1 ? "file" : "files";
}

// A toggle that the undo stack can replay; its first redo is the click that made it.
class ToggleCommand : public QUndoCommand {
  public:
    // The toggle is its own inverse, so both undo and redo call the same function.
    ToggleCommand(const QString& text, std::function<void()> toggle)
        : QUndoCommand(text), toggle_(std::move(toggle)) {}
    void undo() override { toggle_(); }
    // QUndoStack::push calls redo at once, but the click has already toggled; skipping that first
    // redo keeps the change from being applied twice.
    void redo() override {
        if (!first_) toggle_();
        first_ = false;
    }

  private:
    std::function<void()> toggle_;
    bool first_ = true;
};

// The window's close button is Cancel.
class SelectionWindow : public QMainWindow {
  public:
    // Every close event, including the close() that Save and Cancel call, runs the callback;
    // windowWillClose guards itself so the work happens once.
    explicit SelectionWindow(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

  protected:
    void closeEvent(QCloseEvent* event) override {
        // The callback runs before the base class handles the event, while the window and its
        // widgets are still fully there.
        onClose_();
        QMainWindow::closeEvent(event);
    }

  private:
    std::function<void()> onClose_;
};

}  // namespace

// What the sign-in thread and the main thread share while a login window is open.
struct ConfigurationController::SignInState {
    // Guards the three fields below; changed wakes askForLogin's wait whenever abandoned or answer
    // is set.
    Mutex mutex;
    std::condition_variable changed;
    // Set by the main thread when the controller goes.
    bool abandoned GUARDED_BY(mutex) = false;
    // Set by the sign-in thread as it ends.
    bool finished GUARDED_BY(mutex) = false;
    // The login window's answer, handed from the main thread to the sign-in thread.
    std::optional<LoginAnswer> answer GUARDED_BY(mutex);

    // The sign-in thread checks this between steps so that it stops as soon as the controller is
    // going away.
    bool isAbandoned() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        return abandoned;
    }
};

// Only the widgets exist after this; the tree, sign-in thread and churn machines wait for
// windowDidLoad, which is why the destructor checks the machines for null.
ConfigurationController::ConfigurationController(Context context) : context_(std::move(context)) {
    buildWindow();
}

// alive_ is cleared first so that any call already queued by onMainThread finds the controller
// gone and does nothing; the login thread is then joined before the observers and machines are
// taken down.
ConfigurationController::~ConfigurationController() {
    *alive_ = false;
    stopLoginThread();
    // Removing the observers before stopping the machines stops their notifications from queuing
    // further main-thread work.
    for (uint64_t token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    if (churnMachine_) churnMachine_->stop();
    if (disabledSetsChurnMachine_) disabledSetsChurnMachine_->stop();
}

// This is the configuration's own list: adding, removing and editing change it in place, and the
// table model is reloaded after each change.
std::vector<std::shared_ptr<BackupSet>>& ConfigurationController::backupSets() {
    return context_.configuration->backupSets();
}

// --- The window ----------------------------------------------------------------------------

void ConfigurationController::buildWindow() {
    // The undo stack below is parented to this window, so it goes away with the window.
    window_ = std::make_unique<SelectionWindow>([this] { windowWillClose(); });
    window_->setObjectName("Configuration");
    window_->setWindowTitle("Tavi");
    window_->resize(760, 560);
    undoStack_ = new QUndoStack(window_.get());
    QAction* undo = undoStack_->createUndoAction(window_.get(), "Undo");
    undo->setObjectName("undo");
    undo->setShortcut(QKeySequence::Undo);
    window_->addAction(undo);
    QAction* redo = undoStack_->createRedoAction(window_.get(), "Redo");
    redo->setShortcut(QKeySequence::Redo);
    window_->addAction(redo);

    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    setsFilesystemTabView_ = new QTabWidget;
    setsFilesystemTabView_->setObjectName("setsFilesystemTabView");
    setsFilesystemTabView_->tabBar()->setObjectName("setsFilesystemTabBar");
    setsFilesystemTabView_->addTab(buildSetsPage(), "Backup Sets");
    QWidget* filesPage = buildFilesPage();
    setsFilesystemTabView_->addTab(filesPage, "Files and Folders");
    // The browser takes the keyboard when its page is shown.
    connect(setsFilesystemTabView_, &QTabWidget::currentChanged, this, [this, filesPage](int) {
        if (setsFilesystemTabView_->currentWidget() == filesPage) pathNodesBrowserView_->setFocus();
    });
    layout->addWidget(setsFilesystemTabView_, 1);

    // The quota bar and both quota labels stay hidden until setQuota runs with a known quota.
    quotaLevelIndicator_ = new QProgressBar;
    quotaLevelIndicator_->setObjectName("quotaLevelIndicator");
    quotaLevelIndicator_->setRange(0, kLevelScale);
    quotaLevelIndicator_->setTextVisible(false);
    // The bar stays disabled, which is why updateQuotaUsage colours the Disabled palette group as
    // well.
    quotaLevelIndicator_->setEnabled(false);
    quotaLevelIndicator_->hide();
    layout->addWidget(quotaLevelIndicator_);
    auto* quotaRow = new QHBoxLayout;
    quotaTextField_ = new QLabel;
    quotaTextField_->setObjectName("quotaTextField");
    quotaTextField_->hide();
    otherMachineUsageTextField_ = new QLabel;
    otherMachineUsageTextField_->setObjectName("otherMachineUsageTextField");
    otherMachineUsageTextField_->hide();
    quotaRow->addWidget(quotaTextField_);
    quotaRow->addStretch(1);
    quotaRow->addWidget(otherMachineUsageTextField_);
    layout->addLayout(quotaRow);

    auto* bottom = new QHBoxLayout;
    loadAccountProgressIndicator_ = new StateProgressIndicator;
    loadAccountProgressIndicator_->setObjectName("loadAccountProgressIndicator");
    // This label and the spinner stay visible until loginSucceeded hides them; on failure
    // loginFailed stops the spinner but leaves both shown.
    loadingAccountText_ = new QLabel("Loading account information…");
    loadingAccountText_->setObjectName("loadingAccountText");
    totalFilesTextField_ = new QLabel;
    totalFilesTextField_->setObjectName("totalFilesTextField");
    auto* cancel = new QPushButton("Cancel");
    cancel->setObjectName("cancelButton");
    saveButton_ = new QPushButton("Save");
    saveButton_->setObjectName("saveButton");
    // Enter presses Save; Save itself stays disabled until the sign-in succeeds.
    saveButton_->setDefault(true);
    bottom->addWidget(loadAccountProgressIndicator_);
    bottom->addWidget(loadingAccountText_);
    bottom->addWidget(totalFilesTextField_, 1);
    bottom->addWidget(cancel);
    bottom->addWidget(saveButton_);
    layout->addLayout(bottom);
    window_->setCentralWidget(body);
    connect(cancel, &QPushButton::clicked, this, [this] { clickCancelButton(); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { clickSaveConfigurationButton(); });
}

QWidget* ConfigurationController::buildSetsPage() {
    auto* page = new QWidget;
    page->setObjectName("backupSetsPage");
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(buildSetsLeftOutNotice());
    backupSetsTableView_ = new QTableView;
    backupSetsTableView_->setObjectName("backupSetsTableView");
    // A click on a set's active box comes back through this callback to clickBackupSetButton,
    // which queues the recount and the undo step.
    backupSetTableModel_ = new BackupSetTableModel(
        backupSets(), [this](const std::shared_ptr<BackupSet>& set) { clickBackupSetButton(set); },
        page);
    backupSetsTableView_->setModel(backupSetTableModel_);
    backupSetsTableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    backupSetsTableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    backupSetsTableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    backupSetsTableView_->verticalHeader()->hide();
    backupSetsTableView_->horizontalHeader()->setSectionResizeMode(BackupSetTableModel::kNameColumn,
                                                                   QHeaderView::Stretch);
    backupSetsTableView_->setColumnWidth(BackupSetTableModel::kActiveColumn, 28);
    // The refresh column draws a progress cell from kChurningRole, so each set shows its own
    // counting state.
    backupSetsTableView_->setItemDelegateForColumn(
        BackupSetTableModel::kRefreshColumn,
        new RefreshProgressCell(BackupSetTableModel::kChurningRole, backupSetsTableView_));
    backupSetsTableView_->setColumnWidth(BackupSetTableModel::kRefreshColumn,
                                         RefreshProgressCell::kSide + 12);
    // A double-click anywhere but the active column opens the editor, so double-clicking the check
    // box only toggles it.
    connect(backupSetsTableView_, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) {
                if (index.column() != BackupSetTableModel::kActiveColumn) {
                    clickEditBackupSetButton();
                }
            });
    layout->addWidget(backupSetsTableView_, 1);
    auto* buttons = new QHBoxLayout;
    // autoDefault is turned off so that Enter keeps going to Save rather than to whichever of
    // these buttons has focus.
    auto addButton = [&](const char* name, const QString& text, void (ConfigurationController::*action)()) {
        auto* button = new QPushButton(text);
        button->setObjectName(name);
        button->setAutoDefault(false);
        buttons->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
    };
    addButton("addBackupSetButton", "Add…", &ConfigurationController::clickAddBackupSetButton);
    addButton("removeBackupSetButton", "Remove", &ConfigurationController::clickRemoveBackupSetButton);
    addButton("editBackupSetButton", "Edit…", &ConfigurationController::clickEditBackupSetButton);
    buttons->addStretch(1);
    setsSummaryTextField_ = new QLabel;
    setsSummaryTextField_->setObjectName("setsSummaryTextField");
    buttons->addWidget(setsSummaryTextField_);
    layout->addLayout(buttons);
    return page;
}

// The sets that loading left out are neither shown nor removed by a save: the person is told.
QLabel* ConfigurationController::buildSetsLeftOutNotice() {
    setsLeftOutTextField_ = new QLabel;
    setsLeftOutTextField_->setObjectName("setsLeftOutTextField");
    setsLeftOutTextField_->setWordWrap(true);
    const std::string leftOut = context_.configuration->setsLeftOut().summary();
    setsLeftOutTextField_->setText(QString::fromStdString(
        leftOut + ". They are not shown here, and saving keeps them as they are."));
    setsLeftOutTextField_->setVisible(!leftOut.empty());
    return setsLeftOutTextField_;
}

QWidget* ConfigurationController::buildFilesPage() {
    auto* page = new QWidget;
    page->setObjectName("filesPage");
    auto* layout = new QVBoxLayout(page);
    pathNodesBrowserView_ = new WholeColumnView;
    pathNodesBrowserView_->setObjectName("pathNodesBrowserView");
    // The hidden-files setting is read again each time the model asks; if it can't be read, hidden
    // files are not listed.
    browserModel_ = new SelectionBrowserModel(
        [this] {
            try {
                return context_.configuration->boolSettingForKey(QVRShowHiddenFilesKey);
            } catch (const QVRException& e) {
                QVRLogWarning("Could not read the hidden-files setting: %s", e.what());
                return false;
            }
        },
        page);
    pathNodesBrowserView_->setModel(browserModel_);
    pathNodesBrowserView_->setItemDelegate(new PathNodeCell(pathNodesBrowserView_));
    pathNodesBrowserView_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Every move of the browser's current item redraws the icon and check box below it.
    connect(pathNodesBrowserView_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { updateSelectedPath(); });
    layout->addWidget(pathNodesBrowserView_, 1);
    auto* row = new QHBoxLayout;
    selectedFileImageView_ = new QLabel;
    selectedFileImageView_->setObjectName("selectedFileImageView");
    selectedFileImageView_->setFixedSize(32, 32);
    selectedFileButton_ = new QCheckBox;
    selectedFileButton_->setObjectName("selectedFileButton");
    // The check box stays disabled until updateSelectedPath finds a node that isn't the root.
    selectedFileButton_->setEnabled(false);
    connect(selectedFileButton_, &QCheckBox::clicked, this, [this] { clickBackupButton(); });
    filesystemChurningProgressIndicator_ = new QProgressBar;
    filesystemChurningProgressIndicator_->setObjectName("filesystemChurningProgressIndicator");
    // A 0..0 range makes Qt draw a busy bar; it is shown only between a churn's start and finish
    // notifications.
    filesystemChurningProgressIndicator_->setRange(0, 0);
    filesystemChurningProgressIndicator_->setMaximumWidth(80);
    filesystemChurningProgressIndicator_->setTextVisible(false);
    filesystemChurningProgressIndicator_->hide();
    filesystemSummaryTextField_ = new QLabel;
    filesystemSummaryTextField_->setObjectName("filesystemSummaryTextField");
    row->addWidget(selectedFileImageView_);
    row->addWidget(selectedFileButton_);
    row->addStretch(1);
    row->addWidget(filesystemChurningProgressIndicator_);
    row->addWidget(filesystemSummaryTextField_);
    layout->addLayout(row);
    return page;
}

// Must run once after the constructor, on the main thread. The tree is built before the root
// nodes, which look volumes up in it; mainThread_ and signIn_ are set before the login thread
// starts because that thread uses both straight away.
void ConfigurationController::windowDidLoad() {
    Configuration& configuration = *context_.configuration;
    rootPathNode_ = configuration.backupFilesystem().generatePathNodeTree();
    if (context_.hiddenSystemFolders) {
        rootPathNode_->setHiddenSystemPaths(*context_.hiddenSystemFolders);
    }

    accountLoaded_ = false;
    loadAccountProgressIndicator_->show();
    loadAccountProgressIndicator_->startAnimation();
    mainThread_ = ThreadRecord::current();
    signIn_ = std::make_shared<SignInState>();
    loginThread_ = std::thread([this, state = signIn_] { runLoginThread(state); });
    // Save stays off until loginSucceeded turns it on, so nothing can be saved before the account
    // has loaded.
    saveButton_->setEnabled(false);

    setupFilesystemRootNodes();
    if (!rootPaths_.empty()) {
        // With no start folder the browser opens on the first volume, for example "/Data" for a
        // volume named "Data"; otherwise the folder is mapped to its browser path.
        const std::string start = context_.startFolder.empty()
                                      ? "/" + rootPaths_.front()[0]
                                      : browserPathForFSPath(context_.startFolder);
        if (!setBrowserPath(start)) {
            QVRLogWarning("Could not set browser to user home directory");
        }
    }
    updateSelectedPath();

    churnMachine_ = std::make_unique<ChurnMachine>(context_.churnThreading);
    disabledSetsChurnMachine_ = std::make_unique<ChurnMachine>(context_.churnThreading);
    // The totals follow the first machine; the second one's news only redraws the set table,
    // where every set shows its own count.
    for (ChurnMachine* machine : {churnMachine_.get(), disabledSetsChurnMachine_.get()}) {
        for (const char* name :
             {ChurnUpdatedNotification, ChurnStartedNotification, ChurnFinishedNotification}) {
            observers_.push_back(NotificationCenter::defaultCenter().addObserver(
                name, machine, [this, machine](const Notification& n) {
                    // Notifications may arrive on a churn thread; the handler moves the work to
                    // the main thread and passes the machine so that churnUpdated can tell the two
                    // apart.
                    onMainThread([machine, name = n.name](ConfigurationController& self) {
                        self.churnUpdated(machine, name);
                    });
                }));
        }
    }
    startChurning();

    windowIsLarge_ = true;
    try {
        // A cached quota of 0 is skipped, so the quota fields stay hidden until loginSucceeded
        // sets the quota from the server's answer; a negative quota shows "None".
        const int64_t quota = configuration.cachedQuota();
        if (quota != 0) {
            setQuota(quota, false);
            updateQuotaUsage();
        }
    } catch (const QVRException& e) {
        QVRLogWarning("Could not read the cached quota: %s", e.what());
    }
}

// Queues an add for every set on the machine matching its active state, then counts the browser's
// tree on the first machine. The scan cache is used only for an active set when no full scan is
// needed and a cache exists; if the full-scan flag can't be read, every set is scanned in full.
void ConfigurationController::startChurning() {
    Configuration& configuration = *context_.configuration;
    bool fullScan = true;
    try {
        fullScan = configuration.needFullScan();
    } catch (const QVRException& e) {
        QVRLogWarning("Could not read the full-scan setting: %s", e.what());
    }
    for (const std::shared_ptr<BackupSet>& set : backupSets()) {
        std::shared_ptr<ChurnOperation> operation;
        if (!set->isActive() || fullScan || !configuration.scanCache()) {
            operation = std::make_shared<ChurnSet>(ChurnOperation::kTypeAdd, set);
        } else {
            operation = std::make_shared<ChurnSetCached>(ChurnOperation::kTypeAdd, set,
                                                         *configuration.scanCache());
        }
        // Marks the set as counting so its table cell shows progress until the machine reports it
        // done.
        set->setChurning(true);
        machineCounting(*set).addProcessOperation(operation);
    }
    churnMachine_->churnForNode(*rootPathNode_);
}

// Chosen by the set's current active state, so callers must look this up before anything flips
// that state.
ChurnMachine& ConfigurationController::machineCounting(const BackupSet& set) {
    return set.isActive() ? *churnMachine_ : *disabledSetsChurnMachine_;
}

// The edited mark: the window title says so.
void ConfigurationController::markEdited() {
    window_->setWindowModified(true);
    window_->setWindowTitle("Tavi - Edited");
}

// --- The browser ---------------------------------------------------------------------------

void ConfigurationController::setupFilesystemRootNodes() {
    // context_.volumes, when given, replaces the live volume list.
    const std::vector<LocalVolumes::Volume> volumes =
        context_.volumes ? context_.volumes() : LocalVolumes::current();
    std::vector<SelectionBrowserModel::Volume> rows;
    rootPaths_.clear();
    rootPathNodes_.clear();
    for (const LocalVolumes::Volume& volume : volumes) {
        PathNode::Ptr node = rootPathNode_->nodeAtRelativePath(volume.path);
        // A volume whose path has no node in the tree is left out of both the lists and the
        // browser.
        if (!node) {
            QVRLogWarning("Skipping nil path node for %s", QVRLogName(volume.path).c_str());
            continue;
        }
        QVRLogDebug("Adding root path node: %s", QVRLogName(node->path()).c_str());
        // Each entry is the browser name followed by the mount point twice; the path mappers use
        // [0] as the name and [1] as the mount point.
        rootPaths_.push_back({volume.name, volume.path, volume.path});
        rootPathNodes_.push_back(node);
        rows.push_back({volume.name, node.get()});
    }
    browserModel_->setVolumes(rows);
}

// Splits the browser path on '/', drops empty pieces, and swaps the first piece, a volume name,
// for that volume's mount point; when several volumes share a name the last one wins. With volume
// "USB" at "/mnt/usb", "/USB/a/b" gives "/mnt/usb/a/b", and with volume "Disk" at "/" the path
// "/Disk/etc" gives "/etc" with no doubled slash. "", "/" and unknown names give "" and are not
// cached.
std::string ConfigurationController::fsPathForBrowserPath(const std::string& browserPath) {
    if (auto cached = browserPathToFSPathCache_.find(browserPath);
        cached != browserPathToFSPathCache_.end()) {
        return cached->second;
    }
    std::vector<std::string> components;
    size_t start = 0;
    while (start < browserPath.size()) {
        const size_t slash = browserPath.find('/', start);
        const size_t end = slash == std::string::npos ? browserPath.size() : slash;
        if (end > start) components.push_back(browserPath.substr(start, end - start));
        start = end + 1;
    }
    if (components.empty()) return "";
    std::string path;
    for (const auto& root : rootPaths_) {
        if (root[0] == components.front()) path = root[1];
    }
    if (path.empty()) return "";
    for (size_t i = 1; i < components.size(); ++i) {
        if (path.back() != '/') path += "/";
        path += components[i];
    }
    browserPathToFSPathCache_[browserPath] = path;
    return path;
}

// Picks the longest mount point holding the path, and "/" holds every path. With "Disk" at "/" and
// "USB" at "/mnt/usb", "/mnt/usb/a" gives "/USB/a", "/mnt/usb" gives "/USB", and "/home/x" gives
// "/Disk/home/x". Testing against mountPoint plus "/" keeps "/mnt/usb2" out of "/mnt/usb"; a path
// no volume holds gives "".
std::string ConfigurationController::browserPathForFSPath(const std::string& path) const {
    const std::vector<std::string>* holder = nullptr;
    for (const auto& root : rootPaths_) {
        const std::string& mountPoint = root[1];
        const bool holds = mountPoint == "/" || path == mountPoint ||
                           path.rfind(mountPoint + "/", 0) == 0;
        if (holds && (!holder || mountPoint.size() > (*holder)[1].size())) holder = &root;
    }
    if (!holder) return "";
    const std::string inside = (*holder)[1] == "/" ? path : path.substr((*holder)[1].size());
    return "/" + (*holder)[0] + (inside == "/" ? "" : inside);
}

// Returns false, and leaves the browser where it was, when the model can't resolve the path.
bool ConfigurationController::setBrowserPath(const std::string& browserPath) {
    const QModelIndex index = browserModel_->indexForBrowserPath(browserPath);
    if (!index.isValid()) return false;
    pathNodesBrowserView_->setCurrentIndex(index);
    return true;
}

std::string ConfigurationController::browserPath() const {
    const QModelIndex current = pathNodesBrowserView_->currentIndex();
    return current.isValid() ? browserModel_->browserPathForIndex(current) : "";
}

// When the current item maps to no path or no node, the icon and check box keep what they last
// showed.
void ConfigurationController::updateSelectedPath() {
    const std::string path = fsPathForBrowserPath(browserPath());
    if (path.empty()) return;
    PathNode::Ptr node = rootPathNode_->nodeAtRelativePath(path);
    if (!node) return;
    const QModelIndex current = pathNodesBrowserView_->currentIndex();
    selectedFileImageView_->setPixmap(
        browserModel_->data(current, Qt::DecorationRole).value<QIcon>().pixmap(32, 32));
    // "&" would mark a shortcut key rather than show.
    selectedFileButton_->setText(
        QString("Back up \"%1\"").arg(ShownNames::lastPathComponent(path).replace('&', "&&")));
    // The root "/" can't be toggled, so its check box stays disabled.
    selectedFileButton_->setEnabled(path != "/");
    selectedFileButton_->setChecked(node->state() == 1);
}

// Node state 1 becomes 2 and every other state becomes 1, so 0 and 2 both go to 1; leaving state 1
// queues a remove and entering it queues an add. The new state goes to both the tree and the
// configuration's backup filesystem, and the count always runs on the first machine because
// browser choices belong to the totals.
void ConfigurationController::toggleNodeAtPath(const std::string& path) {
    PathNode::Ptr node = rootPathNode_->nodeAtRelativePath(path);
    if (!node) {
        QVRLog("Can't churn node: %s", QVRLogName(path).c_str());
        return;
    }
    const int oldState = node->state();
    const int newState = oldState == 1 ? 2 : 1;
    node->setState(newState);
    context_.configuration->backupFilesystem().setNodeAtPath(path, newState);
    const unsigned type = oldState == 1 ? ChurnOperation::kTypeRemove : ChurnOperation::kTypeAdd;
    const std::string base = node->path();
    if (base.empty()) {
        QVRLog("Can't churn node: %s", node->debugDescription().c_str());
    } else if (node->isDirectory()) {
        churnMachine_->addProcessOperation(std::make_shared<ChurnOperation>(base, type));
    } else {
        churnMachine_->addProcessOperation(std::make_shared<ChurnFile>(base, type));
    }
    browserModel_->refresh();
    pathNodesBrowserView_->setFocus();
    updateSelectedPath();
}

// Toggles now, then pushes a command whose first redo is skipped; capturing the path as a string
// lets undo reach the same node even after the browser has moved elsewhere.
void ConfigurationController::clickBackupButton() {
    const std::string path = fsPathForBrowserPath(browserPath());
    if (path.empty()) return;
    toggleNodeAtPath(path);
    undoStack_->push(new ToggleCommand("Back Up", [this, path] { toggleNodeAtPath(path); }));
    markEdited();
}

// --- The set table -------------------------------------------------------------------------

std::shared_ptr<BackupSet> ConfigurationController::selectedSet() const {
    return backupSetTableModel_->setAtRow(backupSetsTableView_->currentIndex().row());
}

// The model has already flipped the set when this is called, so its new state chooses between add
// and remove; undo and redo flip it again through toggleSet.
void ConfigurationController::clickBackupSetButton(const std::shared_ptr<BackupSet>& set) {
    churnMachine_->addProcessOperation(std::make_shared<ChurnSet>(
        set->isActive() ? ChurnOperation::kTypeAdd : ChurnOperation::kTypeRemove, set));
    undoStack_->push(new ToggleCommand("Backup Set", [this, set] { toggleSet(set); }));
    markEdited();
}

// Moves the set's count between the machines: becoming active adds it to the first and removes it
// from the second, and becoming inactive does the reverse.
void ConfigurationController::toggleSet(const std::shared_ptr<BackupSet>& set) {
    set->setIsActive(!set->isActive());
    const bool active = set->isActive();
    churnMachine_->addProcessOperation(std::make_shared<ChurnSet>(
        active ? ChurnOperation::kTypeAdd : ChurnOperation::kTypeRemove, set));
    disabledSetsChurnMachine_->addProcessOperation(std::make_shared<ChurnSet>(
        active ? ChurnOperation::kTypeRemove : ChurnOperation::kTypeAdd, set));
    backupSetTableModel_->refresh();
}

// Does nothing without an editor; the set limit is checked before the editor opens, so a full list
// never shows it.
void ConfigurationController::clickAddBackupSetButton() {
    if (!context_.editBackupSet) return;
    if (backupSets().size() >= Configuration::kMaxBackupSets) {
        const std::string bound = std::to_string(Configuration::kMaxBackupSets);
        context_.alerts->runAlert(
            "too-many-sets", "No more backup sets can be added.",
            "Tavi keeps at most " + bound +
                " backup sets. Remove a set you no longer need, or widen one that you have, "
                "to back up more.",
            "OK");
        return;
    }
    // A new set starts named "Untitled Backup Set", covering "~" and active; the editor returns
    // null when cancelled and nothing changes.
    std::shared_ptr<BackupSet> set = context_.editBackupSet(
        std::make_shared<FilesystemBackupSet>(-1, "Untitled Backup Set",
                                              std::vector<std::string>{"~"}, true),
        window_.get());
    if (!set) return;
    startFreshCount(*set);
    backupSets().push_back(set);
    backupSetTableModel_->reload();
    // The machine is picked by the edited set's state, so an inactive new set never reaches the
    // totals.
    machineCounting(*set).addProcessOperation(
        std::make_shared<ChurnSet>(ChurnOperation::kTypeAdd, set));
    markEdited();
}

// A set whose count the editor had not finished is counted again from nothing.
void ConfigurationController::startFreshCount(BackupSet& set) {
    if (set.churning()) set.clearFound();
}

// Asks first; the remove is queued before the set leaves the list, and the erase drops every entry
// holding the same pointer.
void ConfigurationController::clickRemoveBackupSetButton() {
    const std::shared_ptr<BackupSet> set = selectedSet();
    if (!set) return;
    const Alerts::Answer answer = context_.alerts->runAlert(
        "remove-set", "Remove this backup set?",
        "Do you want to remove the \"" + set->name() + "\" backup set?\n", "Remove Set",
        "Cancel");
    if (answer != Alerts::Answer::Default) return;
    machineCounting(*set).addProcessOperation(
        std::make_shared<ChurnSet>(ChurnOperation::kTypeRemove, set));
    auto& sets = backupSets();
    sets.erase(std::remove(sets.begin(), sets.end(), set), sets.end());
    backupSetTableModel_->reload();
    markEdited();
}

// The editor works on a copy, so cancelling leaves the original set and its count untouched.
void ConfigurationController::clickEditBackupSetButton() {
    const std::shared_ptr<BackupSet> old = selectedSet();
    if (!old || !context_.editBackupSet) return;
    std::shared_ptr<BackupSet> edited = context_.editBackupSet(old->copy(), window_.get());
    if (!edited) return;
    startFreshCount(*edited);
    // Each set is counted by the machine of its own state: an inactive set never reaches the
    // totals.
    ChurnMachine& oldMachine = machineCounting(*old);
    // A count still running for the old set is dropped before the remove is queued, so the remove
    // subtracts only what was counted.
    if (old->churning()) oldMachine.removeChurnForSet(*old);
    auto& sets = backupSets();
    std::replace(sets.begin(), sets.end(), old, edited);
    backupSetTableModel_->reload();
    oldMachine.addProcessOperation(std::make_shared<ChurnSet>(ChurnOperation::kTypeRemove, old));
    machineCounting(*edited).addProcessOperation(
        std::make_shared<ChurnSet>(ChurnOperation::kTypeAdd, edited));
    markEdited();
}

// --- Counts and quota ----------------------------------------------------------------------

void ConfigurationController::churnUpdated(const ChurnMachine* machine, const std::string& name) {
    backupSetTableModel_->refresh();
    if (machine != churnMachine_.get()) return;
    const ChurnStats& stats = churnMachine_->stats();
    stats.copyCount(filesystemFiles_, filesystemBytes_, ChurnStats::kSourceTree);
    stats.copyCount(backupSetsFiles_, backupSetsBytes_, ChurnStats::kSourceSets);
    // The third copy fills the totals that Save, the quota bar and the storage-limit check use.
    stats.copyCount(totalFiles_, totalBytes_, 0);
    if (name == ChurnStartedNotification) filesystemChurningProgressIndicator_->show();
    if (name == ChurnFinishedNotification) {
        filesystemChurningProgressIndicator_->hide();
        // What the count found on disk is listed too.
        browserModel_->refresh();
    }
    updateQuotaUsage();
}

// Nothing is redrawn while the quota label is hidden, so the summaries and totals first appear
// once setQuota has run; later churn updates and loginSucceeded redraw them.
void ConfigurationController::updateQuotaUsage() {
    if (quotaTextField_->isHidden()) return;
    auto summary = [](int64_t files, int64_t bytes, const char* page) {
        return QString::fromStdString("There are " + stringForLongLongWithCommas(files) + " " +
                                      filesWord(files) + " (" + humanSize(bytes) +
                                      ") selected in " + page + ".");
    };
    setsSummaryTextField_->setText(summary(backupSetsFiles_, backupSetsBytes_, "Backup Sets"));
    filesystemSummaryTextField_->setText(
        summary(filesystemFiles_, filesystemBytes_, "Files and Folders"));
    if (quota_ > 0) {
        // Other computers' usage counts against the quota too; for example a 100 GB quota with 30
        // GB used elsewhere and 50 GB chosen here gives 0.8, a bar value of 800, and the Warning
        // level.
        const double used = static_cast<double>(otherMachineUsage_ + totalBytes_);
        const double fraction = std::min(1.0, used / static_cast<double>(quota_));
        quotaLevelIndicator_->setValue(static_cast<int>(fraction * kLevelScale));
        // The colour is indexed by quotaLevel()'s integer value; the Disabled group is set too
        // because the bar is drawn disabled.
        static const QColor kColours[] = {QColor("#3f9b3a"), QColor("#d9a400"), QColor("#c62828")};
        QPalette palette = quotaLevelIndicator_->palette();
        palette.setColor(QPalette::Highlight, kColours[static_cast<int>(quotaLevel())]);
        palette.setColor(QPalette::Disabled, QPalette::Highlight,
                         kColours[static_cast<int>(quotaLevel())]);
        quotaLevelIndicator_->setPalette(palette);
    }
    if (totalFiles_ > 0) {
        totalFilesTextField_->setText(QString::fromStdString(
            "Total: " + stringForLongLongWithCommas(totalFiles_) + " " + filesWord(totalFiles_) +
            " (" + humanSize(totalBytes_) + ")"));
    } else {
        totalFilesTextField_->setText("No files selected for backup.");
    }
}

// Uses the same sum as the bar. With a quota of 1000, 850 used is Warning and 900 or more is
// Critical; a zero or negative quota is always Normal.
ConfigurationController::QuotaLevel ConfigurationController::quotaLevel() const {
    if (quota_ <= 0) return QuotaLevel::Normal;
    const double used = static_cast<double>(otherMachineUsage_ + totalBytes_);
    const double quota = static_cast<double>(quota_);
    if (used >= 0.9 * quota) return QuotaLevel::Critical;
    if (used >= 0.8 * quota) return QuotaLevel::Warning;
    return QuotaLevel::Normal;
}

// A negative quota means no limit: only the "None" text is shown and the bar and other-usage text
// are hidden. Otherwise the other computers' usage is read from the settings, with 0 when it can't
// be read, and is shown only when positive.
void ConfigurationController::setQuota(int64_t quota, bool) {
    quota_ = quota;
    quotaTextField_->show();
    if (quota < 0) {
        quotaLevelIndicator_->hide();
        otherMachineUsageTextField_->hide();
        quotaTextField_->setText("Account storage limit: None");
        windowIsLarge_ = false;
        return;
    }
    quotaLevelIndicator_->show();
    quotaTextField_->setText(
        QString::fromStdString("Account storage limit: " + humanSize(quota)));
    try {
        otherMachineUsage_ = context_.configuration->longLongSettingForKey(QVROtherMachineUsageKey, 0);
    } catch (const QVRException& e) {
        QVRLogWarning("Could not read the other computers' usage: %s", e.what());
        otherMachineUsage_ = 0;
    }
    if (otherMachineUsage_ > 0) {
        otherMachineUsageTextField_->setText(QString::fromStdString(
            "Space used by other computers: " + humanSize(otherMachineUsage_)));
        otherMachineUsageTextField_->show();
    } else {
        otherMachineUsageTextField_->hide();
    }
    windowIsLarge_ = true;
}

// --- Sign-in -------------------------------------------------------------------------------

bool ConfigurationController::signInRunning() const {
    if (!signIn_) return false;
    MutexLock lock(signIn_->mutex);
    return !signIn_->finished;
}

// Setting abandoned and notifying wakes askForLogin if it is waiting for a login window. The lock
// is released before the join because the thread takes the same mutex to mark itself finished.
void ConfigurationController::stopLoginThread() {
    if (!loginThread_.joinable()) return;
    {
        MutexLock lock(signIn_->mutex);
        signIn_->abandoned = true;
        signIn_->changed.notify_all();
    }
    // Cancelling the request in flight keeps the join from waiting for a slow server answer.
    if (signInRunning() && context_.accounts) context_.accounts->cancel();
    loginThread_.join();
}

// The call is queued to the main thread with only a weak hold on alive_, so it does nothing once
// the destructor has run or cleared the flag. A call that can't be delivered is logged and
// dropped.
void ConfigurationController::onMainThread(std::function<void(ConfigurationController&)> call) {
    try {
        performInThread(mainThread_, [alive = std::weak_ptr(alive_), self = this, call] {
            if (auto token = alive.lock(); token && *token) call(*self);
        });
    } catch (const QVRException& e) {
        QVRLogDebug("Call to the main thread not delivered: %s", e.what());
    }
}

// The shared state outlives the controller if need be; finished is set on every path out of
// signIn.
void ConfigurationController::runLoginThread(const std::shared_ptr<SignInState>& state) {
    setThreadName("login");
    signIn(*state);
    MutexLock lock(state->mutex);
    state->finished = true;
}

// Opens a Configuration of its own for this thread instead of using context_.configuration.
// Failures to open it or to read the account settings end the sign-in with the
// configuration-failure alert on the main thread.
void ConfigurationController::signIn(SignInState& state) {
    std::unique_ptr<Configuration> configuration =
        context_.makeConfiguration ? context_.makeConfiguration() : nullptr;
    if (!configuration) {
        QVRLogError("Could not open the configuration for the sign-in");
        onMainThread([](ConfigurationController& self) { self.showConfigurationFailure(""); });
        return;
    }
    AccountSignIn::Request request;
    std::optional<std::string> storedUser;
    bool haveStoredAccount = false;
    try {
        request.veskURL = configuration->veskURL();
        request.machineId = configuration->machineId();
        request.machineName = configuration->machineName();
        request.machineSIDHash = configuration->machineSIDHash();
        request.machineMACHash = configuration->machineMACHash();
        storedUser = configuration->username();
        // A stored but empty user name counts as none, so the login window opens blank with the
        // create-account button.
        if (storedUser && storedUser->empty()) storedUser.reset();
    } catch (const QVRException& e) {
        QVRLogError("Could not read the account settings: %s", e.what());
        onMainThread([reason = e.reason()](ConfigurationController& self) {
            self.showConfigurationFailure(reason);
        });
        return;
    }
    // A stored account is used only when both the user name and a non-empty password are present;
    // otherwise the loop asks first.
    try {
        std::optional<std::string> password = configuration->password();
        if (storedUser && password && !password->empty()) {
            request.email = *storedUser;
            request.password = std::move(*password);
            haveStoredAccount = true;
        }
    } catch (const QVRException& e) {
        // The user types it again; storing it anew replaces what does not decrypt.
        QVRLogWarning("The stored password cannot be read (%s)", e.name().c_str());
    }

    AccountSignIn::Answer answer;
    int requests = 0;
    bool ask = !haveStoredAccount;
    // Only a refusal loops, and then the login window is asked for; success, any other error or
    // abandonment ends it. After kMaxLoginRequests requests the last refusal goes to finishSignIn,
    // which shows the login-failed alert and quits.
    for (;;) {
        if (ask) {
            const LoginAnswer typed = askForLogin(state, storedUser);
            if (typed.cancelled) {
                // A cancel caused by abandoning is not a user's choice, so the application is quit
                // only when the person cancelled.
                if (!state.isAbandoned()) {
                    onMainThread([](ConfigurationController& self) { self.quitApplication(); });
                }
                // The password's bytes are overwritten before the string is dropped or replaced.
                OPENSSL_cleanse(request.password.data(), request.password.size());
                return;
            }
            request.email = typed.username;
            OPENSSL_cleanse(request.password.data(), request.password.size());
            request.password = typed.password;
        }
        answer = context_.accounts->signIn(request);
        ++requests;
        // Once abandoned, finishSignIn is skipped so nothing is stored or shown for a controller
        // that is going away.
        if (state.isAbandoned()) break;
        const bool refused = answer.error && answer.error->code() == kInvalidLogin;
        // What would be typed after the last refusal could not be sent: no window then.
        if (!refused || requests >= kMaxLoginRequests) break;
        ask = true;
    }
    if (!state.isAbandoned()) finishSignIn(*configuration, request, answer);
    OPENSSL_cleanse(request.password.data(), request.password.size());
}

// Runs on the sign-in thread: it clears any old answer, queues the login window on the main thread
// and waits until an answer arrives or the controller is abandoned. The queued call holds signIn_
// itself, so the shared state stays valid however long the window is open.
ConfigurationController::LoginAnswer ConfigurationController::askForLogin(
    SignInState& state, const std::optional<std::string>& storedUser) {
    {
        MutexLock lock(state.mutex);
        state.answer.reset();
    }
    onMainThread([shared = signIn_, storedUser](ConfigurationController& self) {
        // The window runs modally on the main thread; the answer is handed over under the mutex
        // and the waiting thread is woken.
        LoginAnswer typed = self.runLoginWindow(storedUser);
        MutexLock lock(shared->mutex);
        shared->answer = std::move(typed);
        shared->changed.notify_all();
    });
    MutexLock lock(state.mutex);
    lock.wait(state.changed, [&]() REQUIRES(state.mutex) {
        return state.abandoned || state.answer.has_value();
    });
    if (state.abandoned) return LoginAnswer{};
    LoginAnswer typed = std::move(*state.answer);
    state.answer.reset();
    return typed;
}

// context_.runLoginWindow, when given, replaces the built-in window. The create-account button
// shows only when no user is stored, and the user name and password are filled only when the
// window wasn't cancelled.
ConfigurationController::LoginAnswer ConfigurationController::runLoginWindow(
    const std::optional<std::string>& storedUser) {
    if (context_.runLoginWindow) return context_.runLoginWindow(storedUser, window_.get());
    LoginWindowController login(context_.site.registrationLink, context_.openURL);
    if (storedUser) login.setUsername(*storedUser);
    login.setShouldShowCreateAccountButton(!storedUser);
    login.window()->adjustSize();
    login.centerOnWindow(window_.get());
    login.window()->raise();
    LoginAnswer answer;
    answer.cancelled = login.runModal() == LoginWindowController::kCancel;
    if (!answer.cancelled) {
        answer.username = login.username();
        answer.password = login.password();
    }
    return answer;
}

// Runs on the sign-in thread. Errors are logged by kind and then shown on the main thread; on
// success the user name, password and quota are stored before loginSucceeded is queued, because
// loginSucceeded reads the quota back through context_.configuration instead of from the answer.
void ConfigurationController::finishSignIn(Configuration& configuration,
                                           const AccountSignIn::Request& request,
                                           const AccountSignIn::Answer& answer) {
    if (answer.error) {
        const int64_t code = answer.error->code();
        const std::string message = answer.error->message();
        if (code == kInvalidLogin) {
            QVRLog("Login failed: %s (%s)", message.c_str(), hex(code).c_str());
        } else if (code == kTooManyComputers) {
            QVRLog("Account has too many computers: %s (%s)", message.c_str(), hex(code).c_str());
        } else {
            QVRLog("Failed to get machine info: %s (%s)", message.c_str(), hex(code).c_str());
        }
        onMainThread([code](ConfigurationController& self) { self.showSignInError(code); });
        return;
    }
    try {
        configuration.setUsername(request.email);
        configuration.setPassword(request.password);
        configuration.setCachedQuota(answer.quota);
    } catch (const QVRException& e) {
        QVRLogError("Could not store the account: %s", e.what());
        onMainThread([reason = e.reason()](ConfigurationController& self) {
            self.showConfigurationFailure(reason);
        });
        return;
    }
    // Other computers' usage is fetched only for an account with a limit, since a negative quota
    // hides it anyway.
    if (answer.quota >= 0 && context_.otherMachineUsage) {
        std::optional<QVRError> error;
        const int64_t usage = context_.otherMachineUsage(configuration, error);
        // On an error the value stored earlier is kept, and setQuota goes on reading that one.
        if (error) {
            QVRLog("Error getting other machine usage: %s (%s)", error->message().c_str(),
                   hex(error->code()).c_str());
        } else {
            try {
                configuration.setLongLongSetting(usage, QVROtherMachineUsageKey);
            } catch (const QVRException& e) {
                QVRLogWarning("Could not store the other computers' usage: %s", e.what());
            }
        }
    }
    onMainThread([](ConfigurationController& self) { self.loginSucceeded(); });
}

// A refusal and too many computers both end in an alert offering Quit and, when a URL is set, a
// visit to the site, after which the application quits; any other code shows the no-contact alert,
// stops the spinner and quits.
void ConfigurationController::showSignInError(int64_t code) {
    const SupportSite& site = context_.site;
    // An empty label is passed when there is no URL, so no visit button is asked for.
    const std::string websiteButton = site.websiteUrl.empty() ? "" : "Visit " + site.websiteName;
    const std::string website = site.websiteName.empty() ? "Tavi's web site" : site.websiteName;
    if (code == kInvalidLogin || code == kTooManyComputers) {
        const bool refused = code == kInvalidLogin;
        const std::string title =
            refused ? "Login failed." : "Account has too many computers.";
        const std::string text =
            refused ? "The email address and password you provided appear to be incorrect. "
                      "Please check that you have entered this information correctly.\n\nYou "
                      "can verify your password by logging into your account at " + website + "."
                    : "You have already reached the maximum number of computers backing up to "
                      "your Tavi account. Please log in to your account at " + website +
                          ", remove a computer from your account and try again.";
        if (context_.alerts->runAlert(refused ? "login-failed" : "too-many-computers", title, text,
                                      "Quit", websiteButton) == Alerts::Answer::Alternate &&
            context_.openURL) {
            context_.openURL(site.websiteUrl);
        }
        quitApplication();
        return;
    }
    context_.alerts->runAlert(
        "no-contact", "Could not contact Tavi servers.",
        "Tavi could not communicate with our servers. This prevents Tavi from knowing how to "
        "handle your account.\n\nPlease check your network settings and try again in a few "
        "minutes.\n\nIf the problem persists, contact us at " + site.supportEmail + ".",
        "Quit");
    loginFailed();
    quitApplication();
}

// Shows the reason in parentheses only when there is one; the application quits afterwards.
void ConfigurationController::showConfigurationFailure(const std::string& reason) {
    context_.alerts->runAlert(
        "configuration-failure", "Tavi is not set up completely.",
        "Tavi's configuration could not be used" + (reason.empty() ? "" : " (" + reason + ")") +
            ".\n\nPlease make sure Tavi is installed completely, or contact us at " +
            context_.site.supportEmail + ".",
        "Quit");
    loginFailed();
    quitApplication();
}

// The only place Save is enabled, so saving needs a successful sign-in.
void ConfigurationController::loginSucceeded() {
    loadAccountProgressIndicator_->stopAnimation();
    loadAccountProgressIndicator_->hide();
    loadingAccountText_->hide();
    accountLoaded_ = true;
    saveButton_->setEnabled(true);
    try {
        // The quota is read back from the configuration, where finishSignIn has just stored it.
        setQuota(context_.configuration->cachedQuota(), true);
    } catch (const QVRException& e) {
        QVRLogWarning("Could not read the cached quota: %s", e.what());
    }
    updateQuotaUsage();
}

void ConfigurationController::loginFailed() {
    loadAccountProgressIndicator_->setState(2);
    loadAccountProgressIndicator_->stopAnimation();
}

// Without a terminate callback nothing happens and the window stays open.
void ConfigurationController::quitApplication() {
    if (context_.terminate) context_.terminate();
}

// --- Save and close ------------------------------------------------------------------------

void ConfigurationController::clickSaveConfigurationButton() {
    if (!confirmStorageLimit()) return;
    if (totalFiles_ == 0) {
        const Alerts::Answer answer = context_.alerts->runAlert(
            "no-files", "No files have been selected.",
            "You can choose files by selecting Backup Sets or by selecting items in Files and "
            "Folders.\n\nDo you want to quit Tavi without choosing any files to back up?",
            "Yes", "Cancel");
        if (answer != Alerts::Answer::Default) return;
    }
    bool startRequested = false;
    if (totalFiles_ > 0) {
        const std::optional<bool> running =
            context_.backupRunning ? context_.backupRunning() : std::nullopt;
        // An unknown running state counts as not running.
        if (!running.value_or(false) && context_.historyIsEmpty && context_.historyIsEmpty()) {
            startRequested =
                context_.alerts->runAlert(
                    "start-now", "Start a backup now?",
                    "Would you like to start backing up your files now?\n\nIf you have a lot of "
                    "files, it can take several days to back everything up.",
                    "Start Now", "No") == Alerts::Answer::Default;
        }
    }
    if (!saveSelection()) return;
    if (startRequested && context_.requestStartBackup) context_.requestStartBackup();
    QVRLog("Backing up configuration");
    writeDump();
    window_->close();
}

// A negative quota means no limit. Only this computer's bytes are compared, without the other
// computers' usage that the bar adds: with a 50 GB quota and 60 GB chosen the alert appears.
// Continue and Visit go on with the save; Cancel or any other answer stops it.
bool ConfigurationController::confirmStorageLimit() {
    if (quota_ < 0 || totalBytes_ <= quota_) return true;
    const SupportSite& site = context_.site;
    const std::string website = site.websiteName.empty() ? "Tavi's web site" : site.websiteName;
    const Alerts::ThreeWayAnswer answer = context_.alerts->runThreeButtonAlert(
        "storage-limit", "Account storage limit is too small.",
        "You have chosen to back up " + humanSize(totalBytes_) +
            " of data, but your account is limited to " + humanSize(quota_) +
            ". Please deselect some of the files or folders you have chosen or upgrade to Tavi "
            "Unlimited at " + website + ".\n\nIf you continue, not all of your files will be "
            "backed up.",
        "Continue", "Cancel", site.websiteUrl.empty() ? "" : "Visit " + site.websiteName);
    switch (answer) {
        case Alerts::ThreeWayAnswer::Default:
            return true;
        case Alerts::ThreeWayAnswer::Other:
            if (context_.openURL) context_.openURL(site.websiteUrl);
            return true;
        default:
            return false;
    }
}

// The full-scan and watcher-reload flags are set before save() writes the configuration; a false
// return or an exception shows the reason and keeps the window open.
bool ConfigurationController::saveSelection() {
    Configuration& configuration = *context_.configuration;
    std::string reason;
    try {
        configuration.setNeedFullScan(true);
        configuration.setBoolSetting(true, QVRReloadWatcherConfigKey);
        if (configuration.save()) return true;
        reason = "the backup sets could not be written";
    } catch (const QVRException& e) {
        reason = e.reason();
    }
    QVRLogError("Could not save the selection: %s", reason.c_str());
    context_.alerts->runAlert("save-failed", "Tavi could not save your selection.",
                              "Your choice of files and folders could not be stored (" + reason +
                                  "). Nothing was changed; please try again.",
                              "OK");
    return false;
}

// The selection is already saved here, so a failed dump is only logged.
void ConfigurationController::writeDump() {
    try {
        const ConfigurationDatabase& database = context_.configuration->configDatabase();
        StateDumpWriter(context_.sqlite3Path).writeDump(database.path(), database.dumpPath());
    } catch (const QVRException& e) {
        QVRLogWarning("Failed to backup configuration: %s", e.reason().c_str());
    }
}

// Goes through the same close event as the close button, so windowWillClose does the rest.
void ConfigurationController::clickCancelButton() {
    window_->close();
}

// Runs once however many close events arrive: it stores the set and browser counts, summed,
// whether the person saved or cancelled, and then quits the application.
void ConfigurationController::windowWillClose() {
    if (closing_) return;
    closing_ = true;
    try {
        context_.configuration->setLongLongSetting(backupSetsFiles_ + filesystemFiles_,
                                                   QVRCachedFilesConfiguredKey);
        context_.configuration->setLongLongSetting(backupSetsBytes_ + filesystemBytes_,
                                                   QVRCachedBytesConfiguredKey);
    } catch (const QVRException& e) {
        QVRLogWarning("Could not store the selection's counts: %s", e.what());
    }
    quitApplication();
}

}  // namespace tavi
