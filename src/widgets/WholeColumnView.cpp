#include "widgets/WholeColumnView.h"

#include <QProxyStyle>
#include <QResizeEvent>
#include <QScrollBar>
#include <algorithm>

namespace tavi {

namespace {

// The view's own style, less the scroll animation: the animation set the scroll position
// after the view had aligned it, and the view cannot reach it to wait for its end.
class NoScrollAnimationStyle : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_Widget_Animation_Duration) return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

}  // namespace

WholeColumnView::WholeColumnView(QWidget* parent) : QColumnView(parent) {
    auto* style = new NoScrollAnimationStyle;
    style->setParent(this);
    setStyle(style);
}

void WholeColumnView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    QColumnView::scrollTo(index, hint);  // makes the columns down to the row
    fitColumns();
    alignColumnOf(index);
}

void WholeColumnView::resizeEvent(QResizeEvent* event) {
    QColumnView::resizeEvent(event);
    fitColumns();
    if (currentIndex().isValid()) alignColumnOf(currentIndex());
}

// Qt sizes a new column after this returns: it is fitted once that is done.
QAbstractItemView* WholeColumnView::createColumn(const QModelIndex& rootIndex) {
    QAbstractItemView* column = QColumnView::createColumn(rootIndex);
    QMetaObject::invokeMethod(
        this,
        [this] {
            fitColumns();
            if (currentIndex().isValid()) alignColumnOf(currentIndex());
        },
        Qt::QueuedConnection);
    return column;
}

// Only the columns that exist are named: setColumnWidths keeps, and gives to a column made
// later, any width it was given for a column that did not exist. It resizes the columns where
// they stand; Qt lays them side by side again only on a resize, which is what follows.
void WholeColumnView::fitColumns() {
    const int width = viewport()->width() / kVisibleColumns;
    const QList<int> widths = columnWidths();
    if (std::all_of(widths.begin(), widths.end(), [width](int w) { return w == width; })) return;
    setColumnWidths(QList<int>(widths.size(), width));
    QResizeEvent unchanged(viewport()->size(), viewport()->size());
    QColumnView::resizeEvent(&unchanged);
}

// The row's column shows with the column after it (the row's contents) at its right and the
// column before it at its left, that one starting at the view's left edge. Qt's own scrolling
// ends the column after the row at the right edge instead, which leaves a sliver in sight
// when the view's width is no multiple of the columns'.
void WholeColumnView::alignColumnOf(const QModelIndex& index) {
    const QAbstractItemView* column = columnListing(index.parent());
    if (!column) return;
    QScrollBar* bar = horizontalScrollBar();
    const int columnStart = bar->value() + column->x();
    const int width = viewport()->width() / kVisibleColumns;
    const int value = std::max(0, columnStart - width * (kVisibleColumns - 2));
    bar->setMaximum(std::max(bar->maximum(), value));
    bar->setValue(value);
    showColumnAfter(column);
}

// Qt makes the column of a row's contents hidden and shows it once its scroll animation ends,
// which this view has none of.
void WholeColumnView::showColumnAfter(const QAbstractItemView* column) {
    const int next = column->x() + column->width();
    for (QAbstractItemView* after :
         viewport()->findChildren<QAbstractItemView*>(Qt::FindDirectChildrenOnly)) {
        if (after->isHidden() && after->x() == next) after->show();
    }
}

// The leftmost column in sight whose rows are the children of `parent`: a column that Qt has
// closed is hidden until it is deleted, and the preview column's root is the invalid index too.
const QAbstractItemView* WholeColumnView::columnListing(const QModelIndex& parent) const {
    const QAbstractItemView* found = nullptr;
    for (const QAbstractItemView* column :
         viewport()->findChildren<QAbstractItemView*>(Qt::FindDirectChildrenOnly)) {
        if (!column->isHidden() && column->rootIndex() == parent &&
            (!found || column->x() < found->x()))
            found = column;
    }
    return found;
}

}  // namespace tavi
