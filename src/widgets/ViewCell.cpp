/*
 * Places a widget from the model over its table cell whenever the cell is painted, reparenting it
 * to the viewport and centring it at its own size.
 */
#include "widgets/ViewCell.h"

#include <QAbstractItemView>
#include <QWidget>

namespace tavi {

QRect ViewCell::frameInCell(const QSize& viewSize, const QRect& cell) {
    QRect frame(QPoint(0, 0), viewSize);
    // A 16x16 widget in cell (0,0,100,20) gets the centre (49,9) and so the frame (42,2,16,16).
    frame.moveCenter(cell.center());
    return frame;
}

void ViewCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                     const QModelIndex& index) const {
    // With an invalid index only the cell's background and selection are drawn, no text or icon
    // from the model.
    QStyledItemDelegate::paint(painter, option, QModelIndex());
    auto* view = qobject_cast<QWidget*>(index.data(kViewRole).value<QObject*>());
    auto* table = qobject_cast<const QAbstractItemView*>(option.widget);
    if (!view || !table) return;
    // Reparenting only once avoids repeated setParent calls. show is needed because a widget given
    // a new parent is hidden.
    if (view->parentWidget() != table->viewport()) {
        view->setParent(table->viewport());
        view->show();
    }
    view->setGeometry(frameInCell(view->size(), option.rect));
}

}  // namespace tavi
