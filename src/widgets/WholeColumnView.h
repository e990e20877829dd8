#pragma once

#include <QColumnView>

namespace tavi {

// The column browser of the selection window. Its columns share its width
// in thirds, so a folder, its parent and its contents show whole side by side, and it scrolls
// by whole columns: after it moves to a row (or is resized), the leftmost column in sight
// starts at its left edge. Qt's own column view scrolls, over an animation, until the column
// after the row's ends at the right edge, which left a sliver of another column in sight.
// Left-to-right layouts only. Main thread only.
class WholeColumnView : public QColumnView {
  public:
    static constexpr int kVisibleColumns = 3;

    explicit WholeColumnView(QWidget* parent = nullptr);

    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    QAbstractItemView* createColumn(const QModelIndex& rootIndex) override;

  private:
    void fitColumns();
    void alignColumnOf(const QModelIndex& index);
    const QAbstractItemView* columnListing(const QModelIndex& parent) const;
    void showColumnAfter(const QAbstractItemView* column);
};

}  // namespace tavi
