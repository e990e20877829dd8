/*
 * Builds the restore window in code: a backup-time combo box on top, a column browser with the
 * selection totals and two hidden notice labels below it, and a destination row with its buttons.
 * Alongside it are a top-level splash and a window-modal status sheet. Every widget that is looked
 * up later gets an object name. The public methods push data in (backup times, destination, texts,
 * progress range) and show or hide the splash and the sheet. Each backup time's tag is stored
 * under its own item role and read back by menu index.
 */
#include "restore/RestoreWindow.h"

#include <QApplication>
#include <QColumnView>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QStyle>
#include <QVBoxLayout>

#include "restore/BackupTimeMenuDelegate.h"
#include "widgets/PathNodeCell.h"
#include "widgets/ShownNames.h"

namespace tavi {

namespace {

constexpr char kTitle[] = "Tavi Restore";
// One role past Qt::UserRole, holding each backup-time item's tag; setBackupTimes writes it and
// backupTimeTag reads it back through the same role.
constexpr int kTagRole = Qt::UserRole + 1;

// Plain text: the destination and the status sheet show folder names.
QLabel* namedLabel(const char* name, const QString& text = {}) {
    // The label has no parent yet; the layout it is added to hands it to that layout's widget,
    // which then deletes it.
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton* namedButton(const char* name, const QString& text) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    return button;
}

// A column browser whose columns are named by depth ("fileBrowserColumn0" for the root's), so
// the screenshots can find a row of any column.
class NamedColumnView : public QColumnView {
  protected:
    QAbstractItemView* createColumn(const QModelIndex& rootIndex) override {
        QAbstractItemView* column = QColumnView::createColumn(rootIndex);
        // Counts rootIndex and each of its ancestors: the invalid index of the model's top gives
        // 0, a folder directly under the root gives 1, and its child folder gives 2.
        int depth = 0;
        for (QModelIndex index = rootIndex; index.isValid(); index = index.parent()) ++depth;
        column->setObjectName(QString("fileBrowserColumn%1").arg(depth));
        return column;
    }
};

}  // namespace

// The splash and the status sheet are built last and stay out of the central layout: the splash
// has no parent, and the sheet is a separate dialog window parented to this window.
RestoreWindow::RestoreWindow() {
    setObjectName("RestoreWindow");
    setWindowTitle(tr(kTitle));
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* top = new QHBoxLayout;
    datePicker_ = new QComboBox;
    datePicker_->setObjectName("datePicker");
    datePicker_->setItemDelegate(new BackupTimeMenuDelegate(datePicker_));
    datePicker_->setMinimumContentsLength(14);
    top->addWidget(new QLabel(tr("Show files as of:")));
    top->addWidget(datePicker_);
    top->addStretch(1);
    layout->addLayout(top);
    layout->addWidget(buildBrowserArea(), 1);
    layout->addWidget(buildDestinationRow());
    setCentralWidget(content);
    resize(860, 540);
    buildSplash();
    buildStatusSheet();
}

RestoreWindow::~RestoreWindow() = default;

QWidget* RestoreWindow::buildBrowserArea() {
    auto* area = new QWidget;
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(0, 0, 0, 0);
    // The column browser is a NamedColumnView, so each column it creates is named by its depth.
    fileBrowser_ = new NamedColumnView;
    fileBrowser_->setObjectName("fileBrowser");
    fileBrowser_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    fileBrowser_->setResizeGripsVisible(false);
    // The delegate is parented to the browser, so it is deleted along with it.
    auto* cells = new PathNodeCell(fileBrowser_);
    cells->setSkipDrawingStatus(true);
    fileBrowser_->setItemDelegate(cells);
    fileBrowser_->setColumnWidths({200, 200, 200, 200});
    layout->addWidget(fileBrowser_, 1);
    selectionInfoText_ = namedLabel("selectionInfoText");
    layout->addWidget(selectionInfoText_);
    // It names folders: plain text, wrapped.
    queueNoticeText_ = namedLabel("queueNoticeText");
    queueNoticeText_->setTextFormat(Qt::PlainText);
    queueNoticeText_->setWordWrap(true);
    // It stays hidden until showQueueNotice gives it a text; nothing here hides it again.
    queueNoticeText_->hide();
    layout->addWidget(queueNoticeText_);
    restoreResultText_ = namedLabel("restoreResultText");
    restoreResultText_->setTextFormat(Qt::PlainText);
    restoreResultText_->setWordWrap(true);
    // Like the queue notice, it is shown only by showRestoreResult and then stays visible with the
    // latest text.
    restoreResultText_->hide();
    layout->addWidget(restoreResultText_);
    return area;
}

QWidget* RestoreWindow::buildDestinationRow() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 6, 0, 0);
    layout->addWidget(new QLabel(tr("Restore into:")));
    destinationIconImageView_ = namedLabel("destinationIconImageView");
    // 16 by 16 pixels, the same size as the folder pixmap that setDestination puts into it.
    destinationIconImageView_->setFixedSize(16, 16);
    layout->addWidget(destinationIconImageView_);
    destinationTextField_ = namedLabel("destinationTextField");
    layout->addWidget(destinationTextField_);
    chooseDestinationButton_ = namedButton("chooseDestinationButton", tr("Choose…"));
    layout->addWidget(chooseDestinationButton_);
    layout->addStretch(1);
    restoreToButton_ = namedButton("restoreToButton", tr("Restore to…"));
    layout->addWidget(restoreToButton_);
    restoreFilesButton_ = namedButton("restoreFilesButton", tr("Restore"));
    restoreFilesButton_->setDefault(true);
    layout->addWidget(restoreFilesButton_);
    return row;
}

void RestoreWindow::buildSplash() {
    // A top-level splash-screen widget owned through unique_ptr, so it is deleted with the window
    // even though it has no Qt parent.
    splashWindow_ = std::make_unique<QWidget>(nullptr, Qt::SplashScreen);
    splashWindow_->setObjectName("splashWindow");
    splashWindow_->setWindowTitle(tr(kTitle));
    auto* layout = new QVBoxLayout(splashWindow_.get());
    layout->setContentsMargins(24, 20, 24, 20);
    auto* title = namedLabel("splashTitle", tr(kTitle));
    QFont font = title->font();
    font.setBold(true);
    font.setPointSize(font.pointSize() + 4);
    title->setFont(font);
    layout->addWidget(title);
    layout->addWidget(namedLabel("splashText", tr("Reading the list of backed-up files…")));
    splashProgress_ = new QProgressBar;
    splashProgress_->setObjectName("splashProgress");
    // A range of 0 to 0 makes the bar a busy indicator with no value, since setup time is not
    // known.
    splashProgress_->setRange(0, 0);
    layout->addWidget(splashProgress_);
    // The size is fixed at the layout's hint, widened to at least 360 pixels; showSplash centres
    // using this size.
    splashWindow_->setFixedSize(splashWindow_->sizeHint().expandedTo(QSize(360, 0)));
}

void RestoreWindow::buildStatusSheet() {
    // A window-modal dialog window, but not a QDialog: Escape does not end it.
    statusPanel_ = new QWidget(this, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    statusPanel_->setObjectName("statusPanel");
    statusPanel_->setWindowTitle(tr(kTitle));
    // Window modality blocks input to this window (and its ancestors) only, not to other top-level
    // windows.
    statusPanel_->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(statusPanel_);
    layout->setContentsMargins(20, 16, 20, 16);
    statusPanelText_ = namedLabel("statusPanelText");
    statusPanelText_->setMinimumWidth(440);
    statusPanelText_->setWordWrap(true);
    // Room for a long destination path on two lines, so the sheet keeps its size.
    statusPanelText_->setMinimumHeight(2 * statusPanelText_->fontMetrics().lineSpacing());
    statusPanelText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(statusPanelText_);
    progressIndicator_ = new QProgressBar;
    progressIndicator_->setObjectName("progressIndicator");
    progressIndicator_->setTextVisible(false);
    layout->addWidget(progressIndicator_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    statusPanelCancelButton_ = namedButton("statusPanelCancelButton", tr("Cancel"));
    buttons->addWidget(statusPanelCancelButton_);
    layout->addLayout(buttons);
}

void RestoreWindow::setBackupTimes(const std::vector<BackupTimeMenu::Item>& items) {
    // Each call builds a fresh model parented to the combo box.
    auto* model = new QStandardItemModel(datePicker_);
    for (const BackupTimeMenu::Item& item : items) {
        auto* row = new QStandardItem(QString::fromStdString(item.title));
        row->setData(QVariant::fromValue<qlonglong>(item.tag), kTagRole);
        row->setData(item.header, BackupTimeMenuDelegate::kHeaderRole);
        row->setData(item.indentation, BackupTimeMenuDelegate::kIndentationRole);
        // Header rows get no flags, so they are drawn but cannot be chosen.
        if (item.header) row->setFlags(Qt::NoItemFlags);
        model->appendRow(row);
    }
    // The combo box deletes the model it made or was given before, being its parent.
    datePicker_->setModel(model);
}

int64_t RestoreWindow::backupTimeTag(int index) const {
    // For a header row or an index outside the menu, itemData is an invalid QVariant, and
    // toLongLong then yields 0.
    return datePicker_->itemData(index, kTagRole).toLongLong();
}

void RestoreWindow::setSelectionInfo(const std::string& text, bool passing) {
    selectionInfoText_->setText(QString::fromStdString(text));
    QPalette palette = selectionInfoText_->palette();
    // Only WindowText is changed, on a copy of the label's palette. When passing is true the text
    // is gray; otherwise the application's normal text colour is restored.
    palette.setColor(
        QPalette::WindowText,
        passing ? QColor(Qt::gray) : QApplication::palette().color(QPalette::WindowText));
    selectionInfoText_->setPalette(palette);
}

void RestoreWindow::showQueueNotice(const std::string& text) {
    queueNoticeText_->setText(QString::fromStdString(text));
    queueNoticeText_->show();
}

void RestoreWindow::showRestoreResult(const std::string& text) {
    restoreResultText_->setText(QString::fromStdString(text));
    restoreResultText_->show();
}

void RestoreWindow::setDestination(const std::string& path) {
    destinationTextField_->setText(ShownNames::lastPathComponent(path));
    destinationTextField_->setToolTip(ShownNames::toolTip(path));
    // The icon is always the style's standard folder icon, whatever path is given.
    destinationIconImageView_->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(16, 16));
}

void RestoreWindow::showSplash() {
    QRect screen = QApplication::primaryScreen()->availableGeometry();
    // Centres on the primary screen's available area, without taskbars or docks, using the
    // splash's fixed size.
    splashWindow_->move(screen.center() - splashWindow_->rect().center());
    splashWindow_->show();
}

void RestoreWindow::closeSplash() {
    splashWindow_->hide();
}

void RestoreWindow::showCentred() {
    QRect screen = QApplication::primaryScreen()->availableGeometry();
    // Uses the window's current size, 860 by 540 unless it has been resized, so it centres before
    // it is shown.
    move(screen.center() - rect().center());
    show();
    raise();
    activateWindow();
}

void RestoreWindow::showStatusSheet() {
    // Every new sheet starts as a busy indicator; setProgressRange later switches it to a
    // determinate bar.
    progressIndicator_->setRange(0, 0);
    progressIndicator_->setValue(0);
    // adjustSize must run before the size is fixed, so the fixed size fits the current text and
    // buttons.
    statusPanel_->adjustSize();
    // A sheet of fixed size: the window manager gives it no resize handle.
    statusPanel_->setFixedSize(statusPanel_->size());
    statusPanel_->show();
}

void RestoreWindow::setProgressRange(int maximum) {
    progressIndicator_->setRange(0, maximum);
    // The value goes back to 0 together with the new range, so a bar with a new maximum never
    // starts part-way full.
    progressIndicator_->setValue(0);
}

void RestoreWindow::hideStatusSheet() {
    statusPanel_->hide();
}

void RestoreWindow::closeModalDialogs() {
    // Only visible modal QDialogs among the top-level widgets are rejected. The status sheet and
    // the splash are plain QWidgets, so they are left alone, and any exec() loop of a rejected
    // dialog returns Rejected.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog->isVisible() && dialog->isModal()) dialog->reject();
    }
}

}  // namespace tavi
