#pragma once

#include <QPixmap>
#include <QStyledItemDelegate>

namespace tavi {

// Draws a row of the selection and restore browsers: a 22-point status column (unless skipped),
// a 22-point file-icon column, then the name as a plain row. The file icon comes from the
// model's Qt::DecorationRole, the status icon from kStatusIconRole (a QPixmap or QIcon); both
// are drawn at 16 x 16. A row is 44 points wider than a plain one and 20 points high.
// Main thread only.
class PathNodeCell : public QStyledItemDelegate {
  public:
    static constexpr int kStatusIconRole = Qt::UserRole + 0x100;
    static constexpr int kColumnWidth = 22;
    static constexpr int kIconSize = 16;
    static constexpr int kRowHeight = 20;

    struct Layout {
        QRect statusIcon;  // empty when the status is skipped
        QRect fileIcon;
        QRect text;
    };
    // Where each part of a row goes inside frame.
    static Layout layoutForFrame(const QRect& frame, bool skipDrawingStatus);
    // The image as it is drawn: kept when already 16 x 16, else scaled to 16 x 16.
    static QPixmap iconImage(const QPixmap& image);

    using QStyledItemDelegate::QStyledItemDelegate;

    void setSkipDrawingStatus(bool skip) { skipDrawingStatus_ = skip; }
    bool skipDrawingStatus() const { return skipDrawingStatus_; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

  private:
    bool skipDrawingStatus_ = false;
};

}  // namespace tavi
