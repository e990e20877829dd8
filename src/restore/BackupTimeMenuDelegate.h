#pragma once

#include <QStyledItemDelegate>

namespace tavi {

// Draws the rows of the backup-time menu: a header (kHeaderRole) in the bold system font of
// size 11 in black although it cannot be chosen, and each row indented by its level
// (kIndentationRole) in steps of 16 points. Main thread only.
class BackupTimeMenuDelegate : public QStyledItemDelegate {
  public:
    static constexpr int kHeaderRole = Qt::UserRole + 2;
    static constexpr int kIndentationRole = Qt::UserRole + 3;
    static constexpr int kIndentationStep = 16;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

  private:
    static int indentOf(const QModelIndex& index);
};

}  // namespace tavi
