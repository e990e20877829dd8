/*
 * Runs a modal dialog that edits one backup set: its name, a single folder, its active flag, and
 * an optional query whose presence makes it a query set rather than a folder set. A private
 * ChurnMachine counts the set's found files. Its notifications may arrive on any thread and are
 * moved to the main thread, where each one redraws the table and summary from one found snapshot.
 * Typing delays the recount until kRecountDelaySeconds after the last keystroke. Save, Cancel,
 * Escape and the close button all end through endWithCode, which acts once and reports the code.
 */
#include "config/BackupSetEditorController.h"

#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "foundation/InterThreadMessaging.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/StringAdditions.h"
#include "model/ChurnSet.h"
#include "model/FilesystemBackupSet.h"
#include "model/SettingsKeys.h"
#include "model/SpotlightBackupSet.h"
#include "runtime/NotificationCenter.h"
#include "widgets/ColumnTableModel.h"
#include "widgets/HumanSizeFormatter.h"
#include "widgets/ShownNames.h"
#include "widgets/StateProgressIndicator.h"

namespace tavi {

namespace {

// Escape and the window's close button end the editor as Cancel does.
class EditorDialog : public QDialog {
  public:
    explicit EditorDialog(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
    // Overriding reject keeps QDialog from closing itself, so every ending passes through the
    // controller and ends with its done call.
    void reject() override { onClose_(); }

  private:
    std::function<void()> onClose_;
};

}  // namespace

BackupSetEditorController::BackupSetEditorController(std::shared_ptr<BackupSet> set,
                                                     Context context,
                                                     std::function<void(int)> finished)
    : context_(std::move(context)),
      finished_(std::move(finished)),
      backupSet_(std::move(set)),
      churnMachine_(std::make_unique<ChurnMachine>(context_.threading)) {
    prepareForInterThreadMessages();
    observeChurnMachine();
    const BackupSet::FoundSnapshot snapshot = backupSet_->foundSnapshot();
    files_ = snapshot.count;
    bytes_ = snapshot.size;
    buildWindow();
    // Only a query set fills the query field; typeQuery and clickSave read an empty field as a
    // folder set.
    if (const auto* querySet = dynamic_cast<const SpotlightBackupSet*>(backupSet_.get())) {
        queryTextField_->setText(QString::fromStdString(querySet->query()));
    }
    // The window opens on the files the set already holds; nothing is counted yet.
    reloadFiles(snapshot);
    updateScope();
}

BackupSetEditorController::~BackupSetEditorController() {
    *alive_ = false;
    for (uint64_t token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    // The pending recount's callback captures this, so it is cancelled before the members go away.
    cancelScheduledRecount();
    churnMachine_->stopQueryOfSet(*backupSet_);
    churnMachine_->stop();
}

// --- The window ----------------------------------------------------------------------------

void BackupSetEditorController::buildWindow() {
    window_ = std::make_unique<EditorDialog>([this] {
        // Escape or the close button before any button click ends as Cancel; once a button was
        // clicked, this call does nothing.
        if (!buttonClicked_) endWithCode(kCancel);
    });
    window_->setObjectName("BackupSetEditor");
    window_->setWindowTitle("Backup Set");
    window_->setMinimumSize(520, 420);
    auto* layout = new QVBoxLayout(window_.get());
    auto* form = new QFormLayout;
    layout->addLayout(form);

    // Shown as the sets' table shows it (a line feed as "\n", never as a space); the field's
    // text becomes the name only once the user edits it.
    const QString shownName = ShownNames::name(backupSet_->name());
    nameTextField_ = new QLineEdit(shownName);
    nameTextField_->setObjectName("nameTextField");
    form->addRow("Name:", nameTextField_);
    // Returning the field to exactly the shown text restores the original name, so a name whose
    // shown form differs is not replaced by that form.
    connect(nameTextField_, &QLineEdit::textEdited, this,
            [this, shownName, name = backupSet_->name()](const QString& text) {
                backupSet_->setName(text == shownName ? name : text.toStdString());
            });

    scopeTextField_ = new QLineEdit;
    scopeTextField_->setObjectName("scopeTextField");
    scopeTextField_->setReadOnly(true);
    browseButton_ = new QPushButton("Choose…");
    browseButton_->setObjectName("browseButton");
    auto* scopeRow = new QHBoxLayout;
    scopeRow->addWidget(scopeTextField_, 1);
    scopeRow->addWidget(browseButton_);
    form->addRow("Folder:", scopeRow);
    connect(browseButton_, &QPushButton::clicked, this, [this] { clickBrowseButton(); });

    queryTextField_ = new QLineEdit;
    queryTextField_->setObjectName("queryTextField");
    queryTextField_->setPlaceholderText("Search for files (optional)");
    queryTextField_->setClearButtonEnabled(true);
    form->addRow("Query:", queryTextField_);
    connect(queryTextField_, &QLineEdit::textEdited, this, [this] { typeQuery(); });

    activeButton_ = new QCheckBox("Back up this set");
    activeButton_->setObjectName("activeButton");
    activeButton_->setChecked(backupSet_->isActive());
    // As wide as its box and title, which alone take a click.
    activeButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    form->addRow("", activeButton_);
    connect(activeButton_, &QCheckBox::toggled, this,
            [this](bool on) { backupSet_->setIsActive(on); });

    auto sizes = std::make_shared<HumanSizeFormatter>();
    // Cells index shownFiles_ by row, and the row count comes only from reloadFiles, which refills
    // shownFiles_ before each reload.
    filesModel_ = new ColumnTableModel(
        {{"relativePath", "Name",
          [this](int row) { return Value(shownFiles_.at(row).relativePath()); }, nullptr},
         {"size", "Size", [this](int row) { return Value(shownFiles_.at(row).size()); },
          [sizes](const Value& value) { return sizes->stringForObjectValue(value); },
          Qt::AlignRight | Qt::AlignVCenter}},
        window_.get());
    filesTableView_ = new QTableView;
    filesTableView_->setObjectName("filesTableView");
    filesTableView_->setModel(filesModel_);
    filesTableView_->setSelectionMode(QAbstractItemView::NoSelection);
    filesTableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    filesTableView_->verticalHeader()->hide();
    filesTableView_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    layout->addWidget(filesTableView_, 1);

    auto* summaryRow = new QHBoxLayout;
    churningProgressIndicator_ = new StateProgressIndicator;
    churningProgressIndicator_->setObjectName("churningProgressIndicator");
    // Hidden until a start notification shows it.
    churningProgressIndicator_->hide();
    filesSummaryTextField_ = new QLabel;
    filesSummaryTextField_->setObjectName("filesSummaryTextField");
    summaryRow->addWidget(churningProgressIndicator_);
    summaryRow->addWidget(filesSummaryTextField_, 1);
    layout->addLayout(summaryRow);

    auto* buttons = new QHBoxLayout;
    cancelButton_ = new QPushButton("Cancel");
    cancelButton_->setObjectName("cancelButton");
    saveButton_ = new QPushButton("Save");
    saveButton_->setObjectName("saveButton");
    // Return in the dialog presses Save.
    saveButton_->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(saveButton_);
    layout->addLayout(buttons);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { clickCancel(); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { clickSave(); });
}

int BackupSetEditorController::runModal() {
    window_->setWindowModality(Qt::ApplicationModal);
    const int code = window_->exec();
    // The endCode_ set by endWithCode wins over exec's own result, so runModal answers kSave or
    // kCancel whenever the controller ended the dialog.
    return endCode_.value_or(code);
}

void BackupSetEditorController::setBackupSet(std::shared_ptr<BackupSet> set) {
    // Only swaps the pointer: the fields, the table and any query the previous set was running are
    // left as they are.
    backupSet_ = std::move(set);
}

// --- Kind, scope and recount ---------------------------------------------------------------

bool BackupSetEditorController::isQuerySet(const BackupSet& set) {
    return dynamic_cast<const SpotlightBackupSet*>(&set) != nullptr;
}

void BackupSetEditorController::typeQuery() {
    const std::string text = queryTextField_->text().toStdString();
    auto* querySet = dynamic_cast<SpotlightBackupSet*>(backupSet_.get());
    // Four cases. Empty text turns a query set back into a folder set with the same name and
    // scopes. Text updates a query set's query. Text turns a folder set into a query set. Empty
    // text on a folder set changes nothing but still schedules a recount.
    if (text.empty()) {
        if (querySet) {
            replaceSet(std::make_shared<FilesystemBackupSet>(-1, backupSet_->name(),
                                                             backupSet_->searchScopes(), true));
        }
    } else if (querySet) {
        querySet->setQuery(text);
    } else {
        replaceSet(std::make_shared<SpotlightBackupSet>(-1, backupSet_->name(),
                                                        backupSet_->searchScopes(), text, true));
    }
    // Each keystroke puts the recount off by another second.
    cancelScheduledRecount();
    scheduledRecount_ = context_.delayedCalls->schedule(kRecountDelaySeconds, [this] {
        // The handle is cleared before restartChurn, whose cancelScheduledRecount would otherwise
        // cancel this very call.
        scheduledRecount_.reset();
        restartChurn();
    });
    // Marks a recount still owed; clickSave reads it to decide whether the set needs recounting.
    restartingChurn_ = true;
}

// The old set's query stops through the engine that may be serving it; the new set has found
// nothing yet.
void BackupSetEditorController::replaceSet(std::shared_ptr<BackupSet> set) {
    // Stopped while backupSet_ still points at the old set; the checkbox then follows the new
    // set's active flag.
    churnMachine_->stopQueryOfSet(*backupSet_);
    backupSet_ = std::move(set);
    activeButton_->setChecked(backupSet_->isActive());
    reloadFiles(backupSet_->foundSnapshot());
}

void BackupSetEditorController::cancelScheduledRecount() {
    if (scheduledRecount_) context_.delayedCalls->cancel(*scheduledRecount_);
    scheduledRecount_.reset();
}

void BackupSetEditorController::restartChurn() {
    cancelScheduledRecount();
    if (auto* querySet = dynamic_cast<SpotlightBackupSet*>(backupSet_.get())) {
        querySet->setShouldUpdateAllFoundWithQueryUpdates(true);
    }
    churnMachine_->reset();
    churnMachine_->recountSet(backupSet_);
    // The counts and table stay empty until the machine's notifications bring new totals from the
    // set's snapshot.
    files_ = 0;
    bytes_ = 0;
    reloadFiles({});
    restartingChurn_ = false;
}

void BackupSetEditorController::updateScope() {
    const std::optional<std::string> scope = backupSet_->firstScope();
    // No scope and the root folder both show as Everywhere.
    const bool everywhere = !scope || *scope == "/";
    scopeTextField_->setText(everywhere ? QString("Everywhere") : ShownNames::name(*scope));
}

void BackupSetEditorController::clickBrowseButton() {
    const std::string start = backupSet_->firstScope().value_or("/");
    std::optional<std::string> chosen;
    // A chooseFolder hook from the context replaces the file dialog. An empty dialog result means
    // nothing was chosen and leaves the set alone.
    if (context_.chooseFolder) {
        chosen = context_.chooseFolder(start);
    } else {
        const QString folder = QFileDialog::getExistingDirectory(window_.get(), "Choose a Folder",
                                                                 QString::fromStdString(start),
                                                                 QFileDialog::ShowDirsOnly);
        if (!folder.isEmpty()) chosen = folder.toStdString();
    }
    if (!chosen) return;
    // Replaces every scope with the one chosen and recounts at once, without the query's delay.
    backupSet_->setSearchScopes({*chosen});
    updateScope();
    restartChurn();
}

// --- Counts and the files table ------------------------------------------------------------

void BackupSetEditorController::observeChurnMachine() {
    auto& center = NotificationCenter::defaultCenter();
    for (const char* name :
         {ChurnUpdatedNotification, ChurnStartedNotification, ChurnFinishedNotification}) {
        // Observes only notifications sent by this controller's machine; the tokens are kept for
        // removal in the destructor.
        observers_.push_back(center.addObserver(
            name, churnMachine_.get(),
            [this](const Notification& notification) { churnUpdated(notification.name); }));
    }
}

void BackupSetEditorController::churnUpdated(const std::string& name) {
    // Off the main thread the work is posted, guarded by a weak alive_ token, so a destroyed
    // controller is never touched.
    if (ThreadRecord::current() == mainThread_) {
        churnUpdatedOnMainThread(name);
        return;
    }
    try {
        performInThread(mainThread_, [alive = std::weak_ptr(alive_), self = this, name] {
            if (auto token = alive.lock(); token && *token) self->churnUpdatedOnMainThread(name);
        });
    } catch (const QVRException& e) {
        // A failed post loses only this redraw; the next notification redraws from a fresh
        // snapshot.
        QVRLogWarning("Count update not delivered: %s", e.what());
    }
}

void BackupSetEditorController::churnUpdatedOnMainThread(const std::string& name) {
    const BackupSet::FoundSnapshot snapshot = backupSet_->foundSnapshot();
    files_ = snapshot.count;
    bytes_ = snapshot.size;
    // A start notification shows and animates the indicator, and a finish notification stops and
    // hides it. Every notification, updates included, refreshes the counts and the table.
    if (name == ChurnStartedNotification) {
        churningProgressIndicator_->show();
        churningProgressIndicator_->startAnimation();
    } else if (name == ChurnFinishedNotification) {
        churningProgressIndicator_->stopAnimation();
        churningProgressIndicator_->hide();
    }
    reloadFiles(snapshot);
}

bool BackupSetEditorController::showHiddenFiles() const {
    // Read again on every reload, so a changed setting shows at the next redraw; no hook or no
    // configuration means false.
    if (!context_.makeConfiguration) return false;
    try {
        const auto configuration = context_.makeConfiguration();
        return configuration && configuration->boolSettingForKey(QVRShowHiddenFilesKey);
    } catch (const QVRException&) {
        // An unreadable setting leaves the default: hidden files stay hidden.
        return false;
    }
}

// The table and the summary line are redrawn from one snapshot, so they agree.
void BackupSetEditorController::reloadFiles(const BackupSet::FoundSnapshot& snapshot) {
    const bool showHidden = showHiddenFiles();
    shownFiles_.clear();
    int64_t hidden = 0;
    for (const SetFoundFile& file : snapshot.files) {
        if (showHidden || !file.isHidden()) {
            shownFiles_.push_back(file);
        } else {
            ++hidden;
        }
    }
    filesModel_->reload(static_cast<int>(shownFiles_.size()));
    // Totals come from files_ and bytes_, so hidden files still count. For example, 3 found files
    // with one hidden show two rows and a summary ending "3 files (1 hidden)". Negative bytes show
    // as zero.
    std::string summary =
        stringForHumanSizeWithBytes(static_cast<uint64_t>(std::max<int64_t>(bytes_, 0))) + " in " +
        stringForLongLongWithCommas(files_) + (files_ == 1 ? " file" : " files");
    if (hidden > 0) summary += " (" + stringForLongLongWithCommas(hidden) + " hidden)";
    filesSummaryTextField_->setText(QString::fromStdString(summary));
}

void BackupSetEditorController::updateFilesAndSize() {
    // Redraws from the current snapshot but keeps files_ and bytes_, so the summary shows the
    // totals from the last notification.
    reloadFiles(backupSet_->foundSnapshot());
}

// --- Ending ----------------------------------------------------------------------------------

void BackupSetEditorController::clickSave() {
    buttonClicked_ = true;
    const std::string text = queryTextField_->text().toStdString();
    const auto* querySet = dynamic_cast<const SpotlightBackupSet*>(backupSet_.get());
    // Applies a query field that differs from the set as if it were typed: text that is not the
    // set's query, or an empty field on a query set.
    if ((!text.empty() && (!querySet || querySet->query() != text)) || (text.empty() && querySet)) {
        typeQuery();
    }
    // Nothing about an unchanged folder set needs counting again.
    const bool unchangedFolderSet = !isQuerySet(*backupSet_) && text.empty() && !restartingChurn_;
    if (!unchangedFolderSet) {
        // The caller's engine counts the returned set: here it is only emptied and marked.
        cancelScheduledRecount();
        churnMachine_->reset();
        churnMachine_->prepareSetForRecount(*backupSet_);
        restartingChurn_ = false;
    }
    endWithCode(kSave);
}

void BackupSetEditorController::clickCancel() {
    buttonClicked_ = true;
    endWithCode(kCancel);
}

void BackupSetEditorController::endWithCode(int code) {
    // Only the first ending acts; a later click, close or reject returns here.
    if (endCode_) return;
    endCode_ = code;
    churnMachine_->reset();
    churnMachine_->stopQueryOfSet(*backupSet_);
    cancelScheduledRecount();
    churningProgressIndicator_->stopAnimation();
    // done makes exec return in runModal; finished_ then gets the same code.
    window_->done(code);
    if (finished_) finished_(code);
}

}  // namespace tavi
