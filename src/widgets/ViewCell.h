#pragma once

#include <QStyledItemDelegate>

namespace tavi {

// Shows a widget inside a table cell: the model's kViewRole holds the widget (a QObject*, not
// owned); drawing makes it a child of the view's viewport when it is not one yet and centres it
// in the cell at its current size. Main thread only.
class ViewCell : public QStyledItemDelegate {
  public:
    static constexpr int kViewRole = Qt::UserRole + 0x101;

    using QStyledItemDelegate::QStyledItemDelegate;

    // The widget's frame for a cell.
    static QRect frameInCell(const QSize& viewSize, const QRect& cell);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

}  // namespace tavi
