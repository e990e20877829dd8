#pragma once

#include <QColor>
#include <QFrame>

namespace tavi {

// A box for window headers: fills what it draws with its background colour (white unless set)
// while drawsBackground is on (the default), then draws as a plain box. Main thread only.
class QVRHeaderBox : public QFrame {
  public:
    explicit QVRHeaderBox(QWidget* parent = nullptr);

    void setDrawsBackground(bool draws);
    bool drawsBackground() const { return drawsBackground_; }
    // An invalid colour draws no background.
    void setBackgroundColor(const QColor& color);
    QColor backgroundColor() const { return backgroundColor_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool drawsBackground_ = true;
    QColor backgroundColor_ = Qt::white;
};

}  // namespace tavi
