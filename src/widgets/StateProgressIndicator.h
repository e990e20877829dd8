#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

class QPainter;

namespace tavi {

// A spinner that turns into a result mark: while animating it spins; stopped, it shows
// "alert.tiff" for states 1 and 2 (failure) and "success.tiff" for any other state, scaled into
// the widget. State 0 after creation. Main thread only.
class StateProgressIndicator : public QWidget {
  public:
    explicit StateProgressIndicator(QWidget* parent = nullptr);

    // Repaints only when the state changes.
    void setState(int32_t state);
    int32_t state() const { return state_; }
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return animating_; }
    // The image a stopped indicator shows for its state.
    std::string imageName() const;

    QSize sizeHint() const override { return QSize(16, 16); }

    // The spinner at one of its kSpinnerSteps steps, in the middle of `frame`; also drawn by
    // cells that spin without a widget of their own.
    static constexpr int kSpinnerSteps = 12;
    static void paintSpinner(QPainter& painter, const QRectF& frame, QColor ink, int step);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int32_t state_ = 0;
    bool animating_ = false;
    int step_ = 0;
    QTimer spin_;
};

}  // namespace tavi
