/*
 * Draws a spinner in cells flagged under the given role and drives it with a timer that the
 * drawing restarts. paint draws the spinner at the current step and sets drewSpinner_. turn
 * advances the step and repaints the viewport, or stops the timer if nothing was drawn since the
 * last turn.
 */
#include "config/RefreshProgressCell.h"

#include <QAbstractItemView>
#include <QPainter>

#include "widgets/StateProgressIndicator.h"

namespace tavi {

RefreshProgressCell::RefreshProgressCell(int spinningRole, QAbstractItemView* view)
    : QStyledItemDelegate(view), spinningRole_(spinningRole), view_(view) {
    timer_.setInterval(kTurnMilliseconds);
    connect(&timer_, &QTimer::timeout, this, [this] { turn(); });
}

void RefreshProgressCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    // The row's background and selection, without the model's text.
    QStyledItemDelegate::paint(painter, option, QModelIndex());
    if (!index.data(spinningRole_).toBool()) return;
    QRectF frame(0, 0, kSide, kSide);
    // A 16-unit square centred on the cell: for a cell at (0, 20) sized 100 by 20, the frame goes
    // to (42, 22).
    frame.moveCenter(QRectF(option.rect).center());
    const bool selected = option.state & QStyle::State_Selected;
    StateProgressIndicator::paintSpinner(
        *painter, frame,
        option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text), step_);
    drewSpinner_ = true;
    if (!timer_.isActive()) timer_.start();
}

void RefreshProgressCell::turn() {
    if (!drewSpinner_) {
        timer_.stop();
        return;
    }
    // Cleared before the repaint, so only spinners drawn by the coming paint pass keep the timer
    // running.
    drewSpinner_ = false;
    // The step wraps to 0 after the indicator's last step.
    step_ = (step_ + 1) % StateProgressIndicator::kSpinnerSteps;
    view_->viewport()->update();
}

}  // namespace tavi
