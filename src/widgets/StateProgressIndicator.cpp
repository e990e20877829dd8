/*
 * Draws a small status widget that either spins or shows a result image. A QTimer advances step_
 * and repaints, while startAnimation and stopAnimation switch paintEvent between the spinner and
 * the image that imageName picks from state_. paintSpinner is static and relies only on its
 * arguments, so other drawing code can reuse it with its own step counter.
 */
#include "widgets/StateProgressIndicator.h"

#include <QPainter>

#include "widgets/TaviImages.h"

namespace tavi {

StateProgressIndicator::StateProgressIndicator(QWidget* parent) : QWidget(parent) {
    // 80 ms a step, so the twelve steps make one turn in about 0.96 seconds.
    spin_.setInterval(80);
    connect(&spin_, &QTimer::timeout, this, [this] {
        // Wraps from 11 back to 0, so the step always stays a valid index for paintSpinner.
        step_ = (step_ + 1) % kSpinnerSteps;
        update();
    });
}

void StateProgressIndicator::setState(int32_t state) {
    if (state == state_) return;
    state_ = state;
    update();
}

void StateProgressIndicator::startAnimation() {
    animating_ = true;
    spin_.start();
    update();
}

void StateProgressIndicator::stopAnimation() {
    animating_ = false;
    spin_.stop();
    update();
}

std::string StateProgressIndicator::imageName() const {
    return state_ == 1 || state_ == 2 ? "alert.tiff" : "success.tiff";
}

void StateProgressIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!animating_) {
        // The image is scaled to the whole widget rectangle; an image that isn't found gives a
        // null pixmap and nothing is drawn.
        painter.drawPixmap(rect(), TaviImages::pixmap(imageName(), size()));
        return;
    }
    paintSpinner(painter, rect(), palette().color(QPalette::WindowText), step_);
}

// Twelve spokes, the newest darkest, turning one spoke a step.
void StateProgressIndicator::paintSpinner(QPainter& painter, const QRectF& frame, QColor ink,
                                          int step) {
    // save and restore undo the translate, the rotations and the pen, so a caller's painter is
    // left as it was.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(frame.width(), frame.height());
    painter.translate(frame.center());
    for (int i = 0; i < kSpinnerSteps; ++i) {
        // The alpha runs from 0.15 to 1.0 over the spokes. At step 3, spoke 3 gets (3+12-3)%12 =
        // 0, so 0.15, and spoke 2 gets 11/11, so 1.0, the darkest.
        ink.setAlphaF(0.15 + 0.85 * ((i + kSpinnerSteps - step) % kSpinnerSteps) /
                                 (kSpinnerSteps - 1.0));
        // The stroke is a tenth of the shorter side, but never under 1.5; at 16 pixels it is 1.6.
        painter.setPen(QPen(ink, std::max(1.5, side / 10), Qt::SolidLine, Qt::RoundCap));
        // Each spoke runs from 22% to 45% of the side out from the centre.
        painter.drawLine(QPointF(0, side * 0.22), QPointF(0, side * 0.45));
        painter.rotate(-360.0 / kSpinnerSteps);
    }
    painter.restore();
}

}  // namespace tavi
