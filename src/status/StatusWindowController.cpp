/*
 * Builds and drives the status window, a stacked widget with a summary page and a backing-up page,
 * filled from StatusAppController through the strings of StatusTexts. The constructor builds the
 * widgets, subscribes to the backup notifications, fills the summary and shows the summary page,
 * or the backing-up page when a backup is already running. backupStarted starts a repeating timer
 * whose ticks call refreshBackupInfo. Once no status remains, that call goes to backupFinished,
 * which stops the timer and returns to the summary. The window's position is restored when it is
 * built and saved on close and on destruction.
 */
#include "status/StatusWindowController.h"

#include <QCloseEvent>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "foundation/StringAdditions.h"
#include "model/BackupNotifications.h"
#include "model/SettingsKeys.h"
#include "runtime/NotificationCenter.h"
#include "status/StatusAppController.h"
#include "status/StatusTexts.h"
#include "widgets/KXClickableURLTextField.h"

namespace tavi {

namespace {

// This fixed width is used both by selectTab and to work out how high the wrapped watch line is.
constexpr int kWindowWidth = 480;
// Bars count in steps, so sizes beyond the range of int fit.
constexpr int kBarSteps = 10000;
// This is the settings key that holds the window's saved top-left position.
constexpr char kFrameKey[] = "StatusWindow";

// Plain text: the preparing and sending lines hold file names.
QLabel* label(const char* name, QWidget* parent) {
    // The label is parented to its tab, so Qt deletes it along with the tab.
    auto* field = new QLabel(parent);
    field->setObjectName(name);
    field->setTextFormat(Qt::PlainText);
    return field;
}

// The clamp runs only when total is above 0, which keeps its bounds ordered. For example, 3 GB of
// 12 GB gives 0.25 and a value of 2500, while 13 GB of 12 is held to 10000. A total of 0 or less
// gives an empty bar.
void setBar(QProgressBar* bar, int64_t done, int64_t total) {
    bar->setMaximum(kBarSteps);
    double share = total > 0 ? static_cast<double>(std::clamp<int64_t>(done, 0, total)) /
                                   static_cast<double>(total)
                             : 0;
    bar->setValue(static_cast<int>(share * kBarSteps));
}

QString rate(double bytesPerSecond) {
    // A negative rate is shown as a rate of 0.
    return QString::fromStdString(stringForBytesPerSecondRate(std::max(bytesPerSecond, 0.0)));
}

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

// What the service's absence or refusal means comes before the history.
StatusTexts::Summary summaryOf(const StatusAppController& app) {
    // The order sets the priority: refusal, then not running, then not answering, then a refused
    // start, and only then the history.
    if (app.serviceRefusesThisUser()) return StatusTexts::refusedSummary();
    HistoryEntry* lastSuccess = app.lastSuccessfulBackup();
    if (app.serviceNotRunning()) return StatusTexts::notRunningSummary(lastSuccess, app.now());
    if (app.serviceNotAnswering()) return StatusTexts::notAnsweringSummary(lastSuccess, app.now());
    if (app.startRefusal()) {
        return StatusTexts::startRefusedSummary(*app.startRefusal(), lastSuccess, app.now());
    }
    return StatusTexts::summary(app.lastBackup(), lastSuccess, app.now(), app.setsLeftOut());
}

}  // namespace

StatusWindowController::StatusWindowController(StatusAppController& app)
    : app_(app),
      refreshBackupTimer_(*app.context().delayedCalls, kRefreshBackupSeconds,
                          [this] { refreshBackupInfo(); }) {
    // The fields must exist before refreshInfo writes to them, and the window must exist before
    // selectTab sizes it.
    buildWindow();
    observeLocalNotifications();
    refreshInfo();
    selectTab(kFilesBackedUpTab, filesBackedUpHeight());
    // A window created in the middle of a run goes straight to the backing-up page and starts the
    // timer.
    if (app_.inBackup()) backupStarted();
}

StatusWindowController::~StatusWindowController() {
    // The observers' callbacks capture `this`, so they are removed before the object goes away.
    for (uint64_t token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    if (app_.context().settings && window_) {
        app_.context().settings->setValue(kFrameKey, window_->pos());
    }
}

void StatusWindowController::observeLocalNotifications() {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // The lambda captures `center` and `observers_` by reference and is used only within this
    // method. The tokens it stores are removed in the destructor.
    auto observe = [&](const char* name, void (StatusWindowController::*handler)()) {
        observers_.push_back(center.addObserver(
            name, nullptr, [this, handler](const Notification&) { (this->*handler)(); }));
    };
    observe(QVRBackupStartedNotification, &StatusWindowController::backupStarted);
    observe(QVRBackupCheckingForUpdateNotification, &StatusWindowController::backupCheckingForUpdate);
    observe(QVRBackupInstallingUpdateNotification, &StatusWindowController::backupInstallingUpdate);
    observe(QVRBackupFinishedNotification, &StatusWindowController::backupFinished);
}

// The window

void StatusWindowController::buildWindow() {
    window_ = std::make_unique<QWidget>();
    window_->setObjectName("Status");
    window_->setWindowTitle("Tavi Status");
    // The filter passes Close events to windowClosed so the position is saved.
    window_->installEventFilter(this);
    auto* layout = new QVBoxLayout(window_.get());
    mainTabView_ = new QStackedWidget(window_.get());
    mainTabView_->setObjectName("mainTabView");
    mainTabView_->addWidget(buildFilesBackedUpTab());
    mainTabView_->addWidget(buildBackingUpTab());
    layout->addWidget(mainTabView_);
    // Only the position is restored; selectTab sets the size afterwards.
    if (app_.context().settings && app_.context().settings->contains(kFrameKey)) {
        window_->move(app_.context().settings->value(kFrameKey).toPoint());
    }
}

QWidget* StatusWindowController::buildFilesBackedUpTab() {
    auto* tab = new QWidget;
    tab->setObjectName(kFilesBackedUpTab);
    auto* layout = new QVBoxLayout(tab);
    backedUpHeaderTextField_ = label("backedUpHeaderTextField", tab);
    QFont bold = backedUpHeaderTextField_->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    backedUpHeaderTextField_->setFont(bold);
    backedUpStatusTextField_ = label("backedUpStatusTextField", tab);
    backedUpStatus2TextField_ = label("backedUpStatus2TextField", tab);
    // The third line is a clickable field so that a failed run's link can be followed.
    backedUpStatus3TextField_ = new KXClickableURLTextField(tab);
    backedUpStatus3TextField_->setObjectName("backedUpStatus3TextField");
    backedUpWatchTextField_ = label("backedUpWatchTextField", tab);
    backedUpWatchTextField_->setWordWrap(true);
    // The watch line stays hidden until refreshInfo finds a watch problem.
    backedUpWatchTextField_->hide();
    // The order puts the watch line directly under the header.
    for (QWidget* field : std::initializer_list<QWidget*>{
             backedUpHeaderTextField_, backedUpWatchTextField_, backedUpStatusTextField_,
             backedUpStatus2TextField_, backedUpStatus3TextField_}) {
        layout->addWidget(field);
    }
    layout->addStretch();
    auto* start = new QPushButton("Start Backup", tab);
    start->setObjectName("startBackupButton");
    connect(start, &QPushButton::clicked, this, [this] { clickStartButton(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(start);
    layout->addLayout(buttons);
    return tab;
}

QWidget* StatusWindowController::buildBackingUpTab() {
    auto* tab = new QWidget;
    tab->setObjectName(kBackingUpTab);
    // Rows 0 and 1 hold the phase and the time left. Rows 2 to 5 hold two progress groups, each a
    // title row above a row with the bar, percentage and rate. Row 6 stretches, and row 7 holds
    // the stop button in column 2.
    auto* layout = new QGridLayout(tab);
    backupStatusTextField_ = label("backupStatusTextField", tab);
    backupTimeRemainingTextField_ = label("backupTimeRemainingTextField", tab);
    layout->addWidget(backupStatusTextField_, 0, 0, 1, 3);
    layout->addWidget(backupTimeRemainingTextField_, 1, 0, 1, 3);
    auto addProgress = [&](int row, const char* prefix, QLabel*& title, QProgressBar*& bar,
                           QLabel*& percentage, QLabel*& bitrate) {
        // The names follow the prefix, so "preparing" gives "preparingTextField",
        // "preparingProgressIndicator" and so on.
        title = label((std::string(prefix) + "TextField").c_str(), tab);
        bar = new QProgressBar(tab);
        bar->setObjectName((std::string(prefix) + "ProgressIndicator").c_str());
        bar->setTextVisible(false);
        percentage = label((std::string(prefix) + "PercentageTextField").c_str(), tab);
        bitrate = label((std::string(prefix) + "BitrateTextField").c_str(), tab);
        percentage->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        bitrate->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        layout->addWidget(title, row, 0, 1, 3);
        layout->addWidget(bar, row + 1, 0);
        layout->addWidget(percentage, row + 1, 1);
        layout->addWidget(bitrate, row + 1, 2);
    };
    addProgress(2, "preparing", preparingTextField_, preparingProgressIndicator_,
                preparingPercentageTextField_, preparingBitrateTextField_);
    addProgress(4, "sending", sendingTextField_, sendingProgressIndicator_,
                sendingPercentageTextField_, sendingBitrateTextField_);
    // Column 0 stretches, so the bars take the spare width.
    layout->setColumnStretch(0, 1);
    layout->setColumnMinimumWidth(1, 60);
    layout->setColumnMinimumWidth(2, 90);
    layout->setRowStretch(6, 1);
    cancelBackupButton_ = new QPushButton("Stop Backup", tab);
    cancelBackupButton_->setObjectName("cancelBackupButton");
    connect(cancelBackupButton_, &QPushButton::clicked, this, [this] { clickCancelButton(); });
    layout->addWidget(cancelBackupButton_, 7, 2);
    return tab;
}

// The window grows and shrinks below its top edge, which stays where it is.
void StatusWindowController::selectTab(const char* identifier, int height) {
    for (int i = 0; i < mainTabView_->count(); ++i) {
        // Tabs are matched by object name, which buildFilesBackedUpTab and buildBackingUpTab set
        // to the tab identifiers.
        if (mainTabView_->widget(i)->objectName() == identifier) mainTabView_->setCurrentIndex(i);
    }
    // The position is read before the resize and set again after it, so the top-left corner stays
    // put.
    QPoint topLeft = window_->pos();
    window_->setFixedSize(kWindowWidth, height);
    window_->move(topLeft);
}

// The summary's tab grows by the watch line while that shows, so the line is read whole.
int StatusWindowController::filesBackedUpHeight() const {
    if (backedUpWatchTextField_->isHidden()) return kFilesBackedUpHeight;
    QWidget* tab = backedUpWatchTextField_->parentWidget();
    const QMargins outer = window_->layout()->contentsMargins();
    const QMargins inner = tab->layout()->contentsMargins();
    // For example, with margins of 9 on every side, the width is 480 - 36 = 444. A watch line that
    // wraps to three 16-pixel lines, with a spacing of 6, makes the height 232 + 48 + 6 = 286.
    const int width = kWindowWidth - outer.left() - outer.right() - inner.left() - inner.right();
    return kFilesBackedUpHeight + backedUpWatchTextField_->heightForWidth(width) +
           tab->layout()->spacing();
}

QString StatusWindowController::selectedTab() const {
    return mainTabView_->currentWidget()->objectName();
}

void StatusWindowController::showWindow(bool activate) {
    // The summary is refreshed before showing, so an opened window never shows an old "ago".
    refreshInfo();
    window_->show();
    if (activate) {
        window_->raise();
        window_->activateWindow();
    }
}

bool StatusWindowController::eventFilter(QObject* watched, QEvent* event) {
    // Returning false lets the close go on; the filter only saves the position.
    if (watched == window_.get() && event->type() == QEvent::Close) windowClosed();
    return false;
}

void StatusWindowController::windowClosed() {
    if (app_.context().settings) app_.context().settings->setValue(kFrameKey, window_->pos());
}

void StatusWindowController::applicationWillTerminate() {
    if (app_.context().settings) {
        // This records whether the window is open at quit, under the launch key.
        app_.context().settings->setValue(QVRStatusWindowOpenOnStatusLaunchKey,
                                          window_->isVisible());
    }
}

// The summary

void StatusWindowController::refreshInfo() {
    StatusTexts::Summary summary = summaryOf(app_);
    backedUpHeaderTextField_->setText(text(summary.header));
    backedUpStatusTextField_->setText(text(summary.first));
    backedUpStatus2TextField_->setText(text(summary.second));
    QFont font = window_->font();
    // A failed run's error text with a link gets a font at 85% of the window's size; other third
    // lines use the window's font.
    if (summary.thirdLink) font.setPointSizeF(font.pointSizeF() * 0.85);
    backedUpStatus3TextField_->setFont(font);
    backedUpStatus3TextField_->setAttributedStringValue(
        {{summary.third, summary.thirdLink.value_or("")}});
    // The service's absence or refusal says more than its watch.
    const bool serving = !app_.serviceNotRunning() && !app_.serviceRefusesThisUser();
    // A service that is not answering still counts as serving here, so its watch line can still
    // show.
    const std::string watch = serving ? StatusTexts::notWatching(app_.watchProblem()) : "";
    backedUpWatchTextField_->setText(text(watch));
    backedUpWatchTextField_->setVisible(!watch.empty());
    // Only the summary page's height depends on the watch line; the backing-up page keeps its own
    // fixed height.
    if (selectedTab() == kFilesBackedUpTab) selectTab(kFilesBackedUpTab, filesBackedUpHeight());
}

// The backup

void StatusWindowController::backupStarted() {
    // These lines clear whatever the previous run left, including the "Stopping..." state of the
    // button.
    for (QLabel* field : {backupTimeRemainingTextField_, preparingTextField_, sendingTextField_}) {
        field->clear();
    }
    preparingPercentageTextField_->setText("0%");
    sendingPercentageTextField_->setText("0%");
    // A total of 1 with 0 done gives an empty bar.
    setBar(preparingProgressIndicator_, 0, 1);
    setBar(sendingProgressIndicator_, 0, 1);
    preparingBitrateTextField_->setText(rate(0));
    sendingBitrateTextField_->setText(rate(0));
    cancelBackupButton_->setText("Stop Backup");
    cancelBackupButton_->setEnabled(true);
    backupStatusTextField_->setText("Loading configuration...");
    refreshBackupTimer_.start();
    selectTab(kBackingUpTab, kBackingUpHeight);
}

void StatusWindowController::backupCheckingForUpdate() {
    backupStatusTextField_->setText("Checking for update...");
}

void StatusWindowController::backupInstallingUpdate() {
    // The timer is stopped so the next tick does not overwrite the installing text.
    refreshBackupTimer_.stop();
    backupStatusTextField_->setText("Installing update...");
}

void StatusWindowController::backupFinished() {
    refreshBackupTimer_.stop();
    // The summary is refreshed first, because filesBackedUpHeight reads the watch line's
    // visibility that refreshInfo sets.
    refreshInfo();
    selectTab(kFilesBackedUpTab, filesBackedUpHeight());
}

void StatusWindowController::refreshBackupInfo() {
    // Not answering takes precedence and leaves the bars as they were.
    if (app_.serviceNotAnswering()) {
        backupTimeRemainingTextField_->clear();
        backupStatusTextField_->setText(StatusTexts::kServiceNotAnswering);
        return;
    }
    // A status that could not be read leaves the window as it was.
    if (app_.statusUnreadable()) return;
    const std::optional<BackupStatus>& status = app_.backupStatus();
    if (!status) {
        // A missing status means the run is over; backupFinished also stops the timer.
        backupFinished();
        return;
    }
    // The phase text shows in every phase; in the backing-up phase the uploading text below
    // replaces it.
    backupStatusTextField_->setText(text(status->statusString()));
    backupTimeRemainingTextField_->clear();
    if (status->status == BackupStatus::kFinishing) {
        backupTimeRemainingTextField_->setText("Finishing...");
    }
    // Other phases stop here, so the bars keep their last values.
    if (status->status != BackupStatus::kBackingUp) return;
    backupStatusTextField_->setText(text(StatusTexts::uploading(*status)));
    preparingTextField_->setText(text(StatusTexts::preparing(*status)));
    setBar(preparingProgressIndicator_, status->totalBytesPrepared, status->totalBytesToPrepare);
    preparingPercentageTextField_->setText(
        text(StatusTexts::percent(status->totalBytesPrepared, status->totalBytesToPrepare)));
    preparingBitrateTextField_->setText(rate(status->prepareBytesPerSecond));
    sendingTextField_->setText(text(StatusTexts::sending(*status)));
    setBar(sendingProgressIndicator_, status->totalBytesSent, status->totalBytesToSend);
    sendingPercentageTextField_->setText(
        text(StatusTexts::percent(status->totalBytesSent, status->totalBytesToSend)));
    sendingBitrateTextField_->setText(rate(status->sendBytesPerSecond));
    backupTimeRemainingTextField_->setText(text(StatusTexts::timeToFinish(*status)));
}

void StatusWindowController::clickStartButton() {
    // The page does not change here; it changes in backupStarted.
    app_.startBackup();
}

void StatusWindowController::clickCancelButton() {
    app_.cancelBackup();
    // The button stays disabled and labelled "Stopping..." until the next backupStarted resets it.
    cancelBackupButton_->setText("Stopping...");
    cancelBackupButton_->setEnabled(false);
}

}  // namespace tavi
