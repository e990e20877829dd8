#include "widgets/QVRActionButton.h"

#include "widgets/TaviImages.h"

namespace tavi {

QVRActionButton::QVRActionButton(QWidget* parent) : QToolButton(parent) {
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setAutoRaise(true);
    setIcon(TaviImages::icon("action.tiff"));
    setIconSize(QSize(16, 16));
    // No arrow of its own: the image says it is a menu.
    setStyleSheet("QToolButton { border: none; padding: 3px; }"
                  "QToolButton::menu-indicator { image: none; width: 0px; }");
}

QSize QVRActionButton::sizeHint() const {
    return iconSize() + QSize(2 * kInset, 2 * kInset);
}

}  // namespace tavi
