#pragma once

#include <cstdint>

#include "widgets/PreferencePane.h"

class QButtonGroup;
class QLabel;
class QObject;
class QRadioButton;
class QSlider;
class QTimeEdit;

namespace tavi {

// The Bandwidth pane: an upload limit on a slider of nine ticks (the last one "Don't throttle"),
// in force always or only between two times of day. Changes are stored 2.0 s after the last one
// (each change restarts the wait) and when the pane goes, then the service is told
// configDidChange.
class BandwidthPreferencesController : public PreferencePane {
  public:
    static constexpr int kLastTick = 8;
    static constexpr int kAlwaysTag = 1;
    static constexpr int kBetweenTag = 0;
    static constexpr double kSaveDelaySeconds = 2.0;

    explicit BandwidthPreferencesController(const PreferencesContext& context);
    // Stores a pending change at once.
    ~BandwidthPreferencesController() override;

    // Bits per second of a tick; 0xFFFFFFFF outside 0 to 8.
    static uint32_t throttleValueForTickMark(int tick);
    // The highest tick whose value the limit reaches (0 below the first).
    static int tickMarkForThrottleValue(uint32_t bitsPerSecond);

    // Shows the slider's rate and enables the time controls by the window rules.
    void updateThrottleSlider();
    // The action of every control: schedules the save.
    void updatePreferences(QObject* sender);
    // Stores a pending change and tells the service; nothing without one.
    void configChanged();

    QSlider* throttleSlider() const { return throttleSlider_; }
    QLabel* throttleBPSText() const { return throttleBPSText_; }
    QTimeEdit* startTimePicker() const { return startTimePicker_; }
    QTimeEdit* endTimePicker() const { return endTimePicker_; }
    QRadioButton* alwaysThrottleButton() const { return alwaysThrottleButton_; }
    QRadioButton* throttleBetweenButton() const { return throttleBetweenButton_; }

  private:
    void buildControls();
    void showSettings();

    QSlider* throttleSlider_;
    QLabel* throttleBPSText_;
    QTimeEdit* startTimePicker_;
    QTimeEdit* endTimePicker_;
    QRadioButton* alwaysThrottleButton_;
    QRadioButton* throttleBetweenButton_;
    QButtonGroup* throttleButtons_;
    bool changed_ = false;
    uint64_t pendingSave_ = 0;
};

}  // namespace tavi
