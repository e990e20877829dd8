#pragma once

#include <QStyledItemDelegate>
#include <QTimer>

class QAbstractItemView;

namespace tavi {

// The set table's progress column: a small spinner (16 by 16) in each cell whose model value
// under `spinningRole` is true, nothing in the others. The spinner turns while any cell that
// shows one is being drawn: each turn redraws the view, and a turn in which no spinner was
// drawn stops the timer (the next spinner drawn starts it again). The view is not owned and
// outlives the cell. Main thread only.
class RefreshProgressCell : public QStyledItemDelegate {
  public:
    static constexpr int kSide = 16;
    static constexpr int kTurnMilliseconds = 80;

    RefreshProgressCell(int spinningRole, QAbstractItemView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    bool isTurning() const { return timer_.isActive(); }
    int step() const { return step_; }
    // One turn of the timer, for tests.
    void turn();

  private:
    int spinningRole_;
    QAbstractItemView* view_;
    // Changed while drawing, which Qt does through a const delegate.
    mutable QTimer timer_;
    mutable bool drewSpinner_ = false;
    int step_ = 0;
};

}  // namespace tavi
