#pragma once

#include <QToolButton>

namespace tavi {

// An image-only pull-down menu button: it shows "action.tiff" without a border (dimmed when
// disabled), inset by 3 points, and always opens its menu on press. Main thread only.
class QVRActionButton : public QToolButton {
  public:
    static constexpr int kInset = 3;

    explicit QVRActionButton(QWidget* parent = nullptr);

    QSize sizeHint() const override;
};

}  // namespace tavi
