/*
 * Shifts and widens each backup-time menu row by its indentation level times 16 points, and styles
 * header rows bold, size 11 and black.
 */
#include "restore/BackupTimeMenuDelegate.h"

namespace tavi {

int BackupTimeMenuDelegate::indentOf(const QModelIndex& index) {
    return index.data(kIndentationRole).toInt() * kIndentationStep;
}

void BackupTimeMenuDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    QStyleOptionViewItem indented = option;
    // Only the drawing rectangle moves right; sizeHint adds the same width so the shifted text is
    // not clipped. A level-1 row moves by 16 points.
    indented.rect.setLeft(indented.rect.left() + indentOf(index));
    QStyledItemDelegate::paint(painter, indented, index);
}

QSize BackupTimeMenuDelegate::sizeHint(const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
    return QStyledItemDelegate::sizeHint(option, index) + QSize(indentOf(index), 0);
}

void BackupTimeMenuDelegate::initStyleOption(QStyleOptionViewItem* option,
                                             const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    if (!index.data(kHeaderRole).toBool()) return;
    option->font.setBold(true);
    option->font.setPointSize(11);
    // Drawn as enabled text so it stays black; the item itself cannot be chosen.
    option->state |= QStyle::State_Enabled;
    // Black is set explicitly for header rows.
    option->palette.setColor(QPalette::Text, Qt::black);
}

}  // namespace tavi
