/*
 * A framed header box that can fill the area being repainted with a colour before its frame is
 * drawn. Each setter asks for a repaint at once.
 */
#include "widgets/QVRHeaderBox.h"

#include <QPaintEvent>
#include <QPainter>

namespace tavi {

QVRHeaderBox::QVRHeaderBox(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::StyledPanel);
}

void QVRHeaderBox::setDrawsBackground(bool draws) {
    drawsBackground_ = draws;
    update();
}

void QVRHeaderBox::setBackgroundColor(const QColor& color) {
    backgroundColor_ = color;
    update();
}

// The fill comes first and QFrame then draws its styled panel over it. Only the event's rect is
// filled.
void QVRHeaderBox::paintEvent(QPaintEvent* event) {
    if (drawsBackground_ && backgroundColor_.isValid()) {
        QPainter(this).fillRect(event->rect(), backgroundColor_);
    }
    QFrame::paintEvent(event);
}

}  // namespace tavi
