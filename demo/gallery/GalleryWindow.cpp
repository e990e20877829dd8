/*
 * Builds a single window that shows each shared widget with fixed sample data: a header with an
 * action button, then two equal columns of titled group boxes. Each helper returns a fresh widget
 * tree whose model and delegates are parented to their view, and GalleryWindow only arranges the
 * results. Most widgets get an object name, so each one can be looked up by name in the window's
 * tree.
 */
#include "GalleryWindow.h"

#include <QFileIconProvider>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include "widgets/FilenameFormatter.h"
#include "widgets/HumanSizeFormatter.h"
#include "widgets/KXClickableURLTextField.h"
#include "widgets/PathNodeCell.h"
#include "widgets/QVRActionButton.h"
#include "widgets/QVRHeaderBox.h"
#include "widgets/StateProgressIndicator.h"
#include "widgets/TaviImages.h"
#include "widgets/TimeIntervalFormatter.h"
#include "widgets/ValueTransformer.h"
#include "widgets/ViewCell.h"

namespace tavi {

namespace {

QWidget* header() {
    auto* box = new QVRHeaderBox;
    box->setObjectName("headerBox");
    auto* layout = new QHBoxLayout(box);
    auto* title = new QLabel("<b>Tavi widget kit</b><br>The controls the desktop applications share.");
    title->setObjectName("headerTitle");
    // Stretch 1 lets the title take the free width and pushes the action button to the right edge.
    layout->addWidget(title, 1);
    auto* action = new QVRActionButton;
    action->setObjectName("actionButton");
    // Parented to the button, so the menu is deleted along with it.
    auto* menu = new QMenu(action);
    menu->addAction("Restore to…");
    menu->addAction("Show in folder");
    action->setMenu(menu);
    layout->addWidget(action);
    return box;
}

QWidget* browser() {
    auto* model = new QStandardItemModel;
    QFileIconProvider icons;
    struct Row {
        const char* name;
        QFileIconProvider::IconType type;
        const char* status;
    };
    // Three folders and one file; only rows with a non-empty status string get a status icon, so
    // notes.md shows without one.
    for (const Row& row : {Row{"Documents", QFileIconProvider::Folder, "success.tiff"},
                           Row{"Pictures", QFileIconProvider::Folder, "success.tiff"},
                           Row{"Downloads", QFileIconProvider::Folder, "alert.tiff"},
                           Row{"notes.md", QFileIconProvider::File, ""}}) {
        auto* item = new QStandardItem(row.name);
        item->setData(icons.icon(row.type), Qt::DecorationRole);
        if (*row.status) {
            item->setData(TaviImages::pixmap(row.status, QSize(16, 16)), PathNodeCell::kStatusIconRole);
        }
        model->appendRow(item);
    }
    auto* view = new QListView;
    view->setObjectName("pathNodeBrowser");
    view->setModel(model);
    // The model is created without a parent and handed to the view afterwards, so it is deleted
    // with the view.
    model->setParent(view);
    view->setItemDelegate(new PathNodeCell(view));
    // Row 1 selects Pictures, so the selected look is shown too.
    view->setCurrentIndex(model->index(1, 0));
    // Tall enough for all four rows at the delegate's row height, plus 8 pixels.
    view->setMinimumHeight(4 * PathNodeCell::kRowHeight + 8);
    return view;
}

QWidget* indicators() {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    struct Shown {
        const char* name;
        int state;
        bool spinning;
        const char* text;
    };
    // By their object names, state 0 pairs with both working and done and state 1 with failed;
    // only the first one animates.
    for (const Shown& shown : {Shown{"spinningIndicator", 0, true, "Working"},
                               Shown{"successIndicator", 0, false, "Done"},
                               Shown{"failureIndicator", 1, false, "Failed"}}) {
        auto* indicator = new StateProgressIndicator;
        indicator->setObjectName(shown.name);
        indicator->setFixedSize(20, 20);
        indicator->setState(shown.state);
        if (shown.spinning) indicator->startAnimation();
        layout->addWidget(indicator);
        layout->addWidget(new QLabel(shown.text));
        layout->addSpacing(12);
    }
    layout->addStretch();
    return box;
}

QWidget* link() {
    auto* field = new KXClickableURLTextField;
    field->setObjectName("linkField");
    field->setCanCopyURLs(true);
    // Only the middle run carries a URL; the other two pass an empty one.
    field->setAttributedStringValue({{"Last backup failed: ", ""},
                                     {"Backup size exceeds quota", "https://www.example.com/error/AccountError3"},
                                     {". <Markup> stays text.", ""}});
    return field;
}

QWidget* viewCells() {
    // Three rows and two columns, matching the three step names below and the Step and State
    // headers.
    auto* model = new QStandardItemModel(3, 2);
    auto* view = new QTableView;
    view->setObjectName("viewCellTable");
    const char* names[] = {"Preparing files", "Sending files", "Cleaning up"};
    for (int row = 0; row < 3; ++row) {
        model->setItem(row, 0, new QStandardItem(names[row]));
        auto* indicator = new StateProgressIndicator;
        indicator->setFixedSize(16, 16);
        // The middle row shows state 2 and the other two show state 0.
        indicator->setState(row == 1 ? 2 : 0);
        // Column 1 holds no text: the indicator widget itself travels in ViewCell::kViewRole, for
        // the column's ViewCell delegate to show.
        model->setData(model->index(row, 1), QVariant::fromValue<QObject*>(indicator),
                       ViewCell::kViewRole);
    }
    model->setHorizontalHeaderLabels({"Step", "State"});
    view->setModel(model);
    model->setParent(view);
    view->setItemDelegateForColumn(1, new ViewCell(view));
    view->verticalHeader()->hide();
    view->horizontalHeader()->setStretchLastSection(true);
    view->setColumnWidth(0, 180);
    // Header height plus three rows of 30 pixels plus 4, matching the row heights set next, so the
    // table fits without scrolling.
    view->setFixedHeight(view->horizontalHeader()->sizeHint().height() + 3 * 30 + 4);
    for (int row = 0; row < 3; ++row) view->setRowHeight(row, 30);
    return view;
}

QWidget* transformed() {
    auto* box = new QWidget;
    auto* form = new QFormLayout(box);
    form->setContentsMargins(0, 0, 0, 0);
    // Adds one form row: the description on the left and a label named name holding the text.
    auto add = [form](const char* name, const char* what, const std::string& text) {
        auto* label = new QLabel(QString::fromStdString(text));
        label->setObjectName(name);
        form->addRow(what, label);
    };
    // Looks up a transformer by its registered name and turns the transformed value into a string.
    auto transform = [](const char* transformer, const Value& value) {
        return ValueTransformer::valueTransformerForName(transformer)->transformedValue(value).asString();
    };
    // Each row pairs a transformer or formatter with one fixed input; for example, 3725 seconds
    // below is 1 hour, 2 minutes and 5 seconds.
    add("sizeTransformerLabel", "HumanSizeValueTransformer, 1536:",
        transform("HumanSizeValueTransformer", int64_t{1536}));
    add("rateTransformerLabel", "HumanRateValueTransformer, 48000:",
        transform("HumanRateValueTransformer", 48000.0));
    add("filenameTransformerLabel", "FilenameValueTransformer, /home/ann/notes.md:",
        transform("FilenameValueTransformer", "/home/ann/notes.md"));
    add("sizeFormatterLabel", "HumanSizeFormatter, 7340032000:",
        HumanSizeFormatter().stringForObjectValue(int64_t{7340032000}));
    add("timeFormatterLabel", "TimeIntervalFormatter, 3725:",
        TimeIntervalFormatter().stringForObjectValue(3725.0));
    add("filenameFormatterLabel", "FilenameFormatter, /etc/tavi/deployment.conf:",
        FilenameFormatter().stringForObjectValue("/etc/tavi/deployment.conf"));
    return box;
}

// Wraps one helper's widget in a titled box named after the widget it shows.
QGroupBox* group(const char* title, QWidget* content) {
    auto* box = new QGroupBox(title);
    auto* layout = new QVBoxLayout(box);
    layout->addWidget(content);
    return box;
}

}  // namespace

// Header on top, then two columns; the left one holds the browser, indicators and link, the right
// one the view cells and formatters.
GalleryWindow::GalleryWindow() {
    setObjectName("Gallery");
    setWindowTitle("Tavi Widget Gallery");
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->addWidget(header());
    auto* columns = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    left->addWidget(group("PathNodeCell", browser()));
    left->addWidget(group("StateProgressIndicator", indicators()));
    left->addWidget(group("KXClickableURLTextField", link()));
    auto* right = new QVBoxLayout;
    right->addWidget(group("ViewCell", viewCells()));
    right->addWidget(group("Value transformers and formatters", transformed()));
    // The trailing stretch keeps the right column's two groups at the top when the window is
    // taller.
    right->addStretch();
    // Both columns get stretch 1, so they share the width equally.
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);
    layout->addLayout(columns);
    resize(860, 520);
}

}  // namespace tavi
