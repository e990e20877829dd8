/*
 * paint lays out the row, fills the icon columns with the highlight or base colour, and draws the
 * status and file icons from model roles at 16x16. The base delegate then draws the name in the
 * remaining rectangle. initStyleOption removes the decoration, so the base delegate does not draw
 * the file icon again inside the text rectangle. sizeHint adds both columns to the base width,
 * even when the status is skipped.
 */
#include "widgets/PathNodeCell.h"

#include <QIcon>
#include <QPainter>

namespace tavi {

namespace {

QPixmap pixmapOfRole(const QModelIndex& index, int role) {
    QVariant value = index.data(role);
    // A QIcon is rendered at 16 pixels; any other value is converted to a QPixmap, which is null
    // when it cannot be converted.
    if (value.canConvert<QIcon>() && value.userType() == QMetaType::QIcon) {
        return value.value<QIcon>().pixmap(PathNodeCell::kIconSize, PathNodeCell::kIconSize);
    }
    return value.value<QPixmap>();
}

// An icon placed in its column: `inset` points from the left, centred vertically.
QRect iconRect(const QRect& column, int inset) {
    // The +1 rounds an odd leftover down toward the top: a height of 20 gives (20-16+1)/2 = 2, a
    // height of 21 gives 3.
    int top = column.y() + (column.height() - PathNodeCell::kIconSize + 1) / 2;
    return QRect(column.x() + inset, top, PathNodeCell::kIconSize, PathNodeCell::kIconSize);
}

}  // namespace

PathNodeCell::Layout PathNodeCell::layoutForFrame(const QRect& frame, bool skipDrawingStatus) {
    Layout layout;
    QRect rest = frame;
    if (!skipDrawingStatus) {
        QRect column(rest.x(), rest.y(), kColumnWidth, rest.height());
        // The status icon sits 4 points into its column; the file icon sits 2 points into its own.
        layout.statusIcon = iconRect(column, 4);
        rest.setLeft(rest.left() + kColumnWidth);
    }
    QRect column(rest.x(), rest.y(), kColumnWidth, rest.height());
    layout.fileIcon = iconRect(column, 2);
    rest.setLeft(rest.left() + kColumnWidth);
    layout.text = rest;
    return layout;
}

QPixmap PathNodeCell::iconImage(const QPixmap& image) {
    // The device-independent size is compared, so a 32x32 pixmap at ratio 2 is kept as it is,
    // while a 48x48 one at ratio 1 is scaled to 16x16.
    if (image.isNull() || image.deviceIndependentSize() == QSizeF(kIconSize, kIconSize)) {
        return image;
    }
    return image.scaled(QSize(kIconSize, kIconSize) * image.devicePixelRatio(),
                        Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void PathNodeCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    Layout layout = layoutForFrame(option.rect, skipDrawingStatus_);
    // The filled area runs from the row's left edge to the pixel just before the text starts.
    QRect icons(option.rect.topLeft(), QPoint(layout.text.left() - 1, option.rect.bottom()));
    bool highlighted = option.state & QStyle::State_Selected;
    painter->fillRect(icons, option.palette.color(highlighted ? QPalette::Highlight
                                                              : QPalette::Base));
    if (!skipDrawingStatus_) {
        QPixmap status = iconImage(pixmapOfRole(index, kStatusIconRole));
        if (!status.isNull()) painter->drawPixmap(layout.statusIcon, status);
    }
    QPixmap file = iconImage(pixmapOfRole(index, Qt::DecorationRole));
    if (!file.isNull()) painter->drawPixmap(layout.fileIcon, file);

    QStyleOptionViewItem text = option;
    text.rect = layout.text;
    QStyledItemDelegate::paint(painter, text, index);
}

QSize PathNodeCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The height is always 20, whatever the font.
    return QSize(size.width() + 2 * kColumnWidth, kRowHeight);
}

void PathNodeCell::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    // The icons have columns of their own; the plain row shows only the name.
    QStyledItemDelegate::initStyleOption(option, index);
    option->features &= ~QStyleOptionViewItem::HasDecoration;
    option->icon = QIcon();
    option->decorationSize = QSize();
}

}  // namespace tavi
