#include "widgets/StateProgressIndicator.h"

#include <QPainter>

#include "widgets/TaviImages.h"

namespace tavi {

namespace {

constexpr int kSpokes = 12;

}  // namespace

StateProgressIndicator::StateProgressIndicator(QWidget* parent) : QWidget(parent) {
    spin_.setInterval(80);
    connect(&spin_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % kSpokes;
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
        painter.drawPixmap(rect(), TaviImages::pixmap(imageName(), size()));
        return;
    }
    // Twelve spokes, the newest darkest, turning one spoke a step.
    double side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    QColor ink = palette().color(QPalette::WindowText);
    for (int i = 0; i < kSpokes; ++i) {
        ink.setAlphaF(0.15 + 0.85 * ((i + kSpokes - step_) % kSpokes) / (kSpokes - 1.0));
        painter.setPen(QPen(ink, std::max(1.5, side / 10), Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, side * 0.22), QPointF(0, side * 0.45));
        painter.rotate(-360.0 / kSpokes);
    }
}

}  // namespace tavi
