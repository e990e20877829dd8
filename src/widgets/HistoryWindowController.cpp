/*
 * Builds the backup history window from two ColumnTableModels: the runs model reads backups_ by
 * row, and the files model reads the files of whichever run is current in the runs table. A change
 * of current run reloads the files model and refreshes the status line. A backup-finished
 * notification is queued onto this object, reloads the runs from the store and schedules a status
 * refresh through DelayedCalls, as a click does. pendingStatus_ holds the single waiting refresh,
 * which each new schedule replaces and the destructor cancels.
 */
#include "widgets/HistoryWindowController.h"

#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include "foundation/QVRResultCodeFormatter.h"
#include "model/BackupNotifications.h"
#include "runtime/NotificationCenter.h"
#include "widgets/HumanSizeFormatter.h"
#include "widgets/KXClickableURLTextField.h"
#include "widgets/LocalDates.h"
#include "widgets/TaviImages.h"
#include "widgets/TimeIntervalFormatter.h"

namespace tavi {

namespace {

constexpr Qt::Alignment kNumber = Qt::AlignRight | Qt::AlignVCenter;

// The time point is cut to whole seconds since the epoch, dropping any fraction, before LocalDates
// turns it into a date value.
Value dateValue(HistoryEntry::Date date) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch());
    return LocalDates::dateAndTime(seconds.count());
}

// A missing time becomes an empty Value rather than zero.
Value optionalSeconds(const std::optional<double>& seconds) {
    return seconds ? Value(*seconds) : Value();
}

// Wraps a shared formatter as a column's format function; the lambda's shared_ptr keeps the
// formatter alive for as long as any column uses it.
template <typename Formatter>
std::function<std::string(const Value&)> formattedBy(std::shared_ptr<Formatter> formatter) {
    return [formatter](const Value& value) { return formatter->stringForObjectValue(value); };
}

// Shared table settings: whole-row single selection, no editing, rows slightly taller than the
// font, and the last column stretched to fill the width.
QTableView* tableView(const char* name, ColumnTableModel* model) {
    auto* view = new QTableView;
    view->setObjectName(name);
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setAlternatingRowColors(true);
    view->setShowGrid(false);
    view->verticalHeader()->hide();
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
    view->horizontalHeader()->setStretchLastSection(true);
    view->horizontalHeader()->setHighlightSections(false);
    return view;
}

}  // namespace

HistoryWindowController::HistoryWindowController(std::unique_ptr<HistoryStore> store,
                                                 DelayedCalls* delayedCalls, QSettings* settings)
    : historyStore_(std::move(store)), delayedCalls_(delayedCalls), settings_(settings) {
    // One formatter of each kind serves every column that shows such values.
    auto sizes = std::make_shared<HumanSizeFormatter>();
    auto times = std::make_shared<TimeIntervalFormatter>();
    auto results = std::make_shared<QVRResultCodeFormatter>();
    // at() throws for a row outside backups_; the model only asks for rows below the count given
    // to reload, and setBackups keeps that count equal to backups_.size().
    auto run = [this](int row) { return backups_.at(row); };
    backupsModel_ = std::make_unique<ColumnTableModel>(std::vector<ColumnTableModel::Column>{
        {"endDate", tr("Date"), [run](int r) { return dateValue(run(r)->endDate()); }, nullptr},
        {"files", tr("Files"), [run](int r) { return Value(run(r)->files()); }, nullptr, kNumber},
        {"size", tr("Size"), [run](int r) { return Value(run(r)->size()); }, formattedBy(sizes), kNumber},
        {"sizeTransferred", tr("Sent"), [run](int r) { return Value(run(r)->bytesTransferred()); },
         formattedBy(sizes), kNumber},
        {"duration", tr("Duration"), [run](int r) { return Value(run(r)->duration()); },
         formattedBy(times), kNumber},
        {"result", tr("Result"), [run](int r) { return Value(run(r)->result()); }, formattedBy(results)},
    });
    // The file columns go through selectedFiles on every call, so they follow the current run;
    // filesModel_ must be reloaded whenever the current run changes, as selectionChanged does, or
    // rows past the new run's file list would be read.
    auto file = [this](int row) { return selectedFiles().at(row); };
    filesModel_ = std::make_unique<ColumnTableModel>(std::vector<ColumnTableModel::Column>{
        {"filename", tr("Name"), [file](int r) { return Value(file(r).filename); }, nullptr},
        {"fileSize", tr("Size"), [file](int r) { return Value(file(r).fileSize); }, formattedBy(sizes),
         kNumber},
        {"encodingTime", tr("Preparing"), [file](int r) { return optionalSeconds(file(r).prepareTime); },
         formattedBy(times), kNumber},
        {"transferTime", tr("Sending"), [file](int r) { return optionalSeconds(file(r).sendTime); },
         formattedBy(times), kNumber},
        {"other", tr("Note"), [file](int r) { return Value(file(r).other.value_or("")); }, nullptr},
        {"location", tr("Location"), [file](int r) { return Value(file(r).location); }, nullptr},
    });
    // The window must exist before reloadBackups, because setBackups uses the table views.
    buildWindow();
    reloadBackups();
    observer_ = NotificationCenter::defaultCenter().addObserver(
        QVRBackupFinishedNotification, nullptr, [this](const Notification&) {
            // The observer may run on any thread, so the reload is queued to this object's thread;
            // with this as context, Qt drops the queued call if the controller is destroyed first.
            QMetaObject::invokeMethod(this, [this] { backupFinished(); }, Qt::QueuedConnection);
        });
}

// Removing the observer and cancelling the waiting refresh keeps either lambda, both of which
// capture this, from running after the controller is gone; the saved geometry is what buildWindow
// restores.
HistoryWindowController::~HistoryWindowController() {
    NotificationCenter::defaultCenter().removeObserver(observer_);
    if (pendingStatus_) delayedCalls_->cancel(pendingStatus_);
    settings_->setValue("HistoryWindow", window_->saveGeometry());
}

void HistoryWindowController::buildWindow() {
    window_ = std::make_unique<QMainWindow>();
    window_->setObjectName("History");
    window_->setWindowTitle(tr("Backup History"));
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(10, 10, 10, 10);
    backupsTableView_ = tableView("backupsTableView", backupsModel_.get());
    filesTableView_ = tableView("filesTableView", filesModel_.get());
    auto* split = new QSplitter(Qt::Vertical);
    split->addWidget(backupsTableView_);
    split->addWidget(filesTableView_);
    layout->addWidget(split, 1);
    auto* status = new QHBoxLayout;
    statusImage_ = new QLabel;
    statusImage_->setObjectName("backupStatusImage");
    statusImage_->setFixedSize(16, 16);
    backupStatusTextField_ = new KXClickableURLTextField;
    backupStatusTextField_->setObjectName("backupStatusTextField");
    backupStatusTextField_->setCanCopyURLs(true);
    status->addWidget(statusImage_);
    status->addWidget(backupStatusTextField_, 1);
    layout->addLayout(status);
    window_->setCentralWidget(content);
    window_->resize(760, 520);
    window_->restoreGeometry(settings_->value("HistoryWindow").toByteArray());

    // selectionModel exists only after setModel, which tableView has already called.
    connect(backupsTableView_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { selectionChanged(); });
    connect(backupsTableView_, &QTableView::clicked, this, [this] { clickBackupsTableView(); });
}

void HistoryWindowController::showWindow() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void HistoryWindowController::setBackups(std::vector<std::shared_ptr<HistoryEntry>> backups) {
    backups_ = std::move(backups);
    backupsModel_->reload(static_cast<int>(backups_.size()));
    if (!backups_.empty()) {
        backupsTableView_->setCurrentIndex(backupsModel_->index(0, 0));
        backupsTableView_->resizeColumnsToContents();
    }
    // Also covers an empty list, where no row becomes current and no signal fires, so the files
    // table and status are cleared.
    selectionChanged();
}

void HistoryWindowController::reloadBackups() {
    // Without a store the runs table is emptied.
    setBackups(historyStore_ ? historyStore_->allEntries()
                             : std::vector<std::shared_ptr<HistoryEntry>>());
}

void HistoryWindowController::backupFinished() {
    reloadBackups();
    scheduleStatusUpdate();
}

void HistoryWindowController::clickBackupsTableView() {
    scheduleStatusUpdate();
}

void HistoryWindowController::scheduleStatusUpdate() {
    // Each call replaces any waiting refresh, so a burst of clicks ends in a single update 0.5 s
    // after the last one.
    if (pendingStatus_) delayedCalls_->cancel(pendingStatus_);
    pendingStatus_ = delayedCalls_->schedule(kStatusDelaySeconds, [this] {
        // Cleared first, so pendingStatus_ is nonzero only while a call is still waiting.
        pendingStatus_ = 0;
        updateBackupStatusTextField();
    });
}

HistoryEntry* HistoryWindowController::selectedBackup() const {
    int row = backupsTableView_->currentIndex().row();
    // With no current row, row() is -1, and the result is nullptr.
    return row >= 0 && row < static_cast<int>(backups_.size()) ? backups_[row].get() : nullptr;
}

const std::vector<BackedUpFile>& HistoryWindowController::selectedFiles() const {
    // A static empty list gives a reference that stays valid when no run is selected.
    static const std::vector<BackedUpFile> none;
    HistoryEntry* entry = selectedBackup();
    return entry ? entry->backedUpFiles() : none;
}

void HistoryWindowController::selectionChanged() {
    filesModel_->reload(static_cast<int>(selectedFiles().size()));
    filesTableView_->resizeColumnsToContents();
    updateBackupStatusTextField();
}

void HistoryWindowController::updateBackupStatusTextField() {
    HistoryEntry* entry = selectedBackup();
    if (!entry) {
        statusImage_->clear();
        backupStatusTextField_->setStringValue("");
        return;
    }
    statusImage_->setPixmap(TaviImages::pixmap(entry->statusImage(), QSize(16, 16)));
    HistoryEntry::StatusText status = entry->attributedStatusString();
    // The field takes a list of text-and-link pairs; a status without a link passes an empty link
    // string.
    backupStatusTextField_->setAttributedStringValue({{status.text, status.link.value_or("")}});
}

}  // namespace tavi
