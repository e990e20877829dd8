#pragma once

#include "widgets/PreferencePane.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QObject;
class QSpinBox;
class QTimeEdit;

namespace tavi {

// The Scheduling pane: automatic backups when the machine is idle, scheduled backups at a time
// of day every n days or on a weekday every n weeks, and the stale-backup warning. Each stepper
// is a spin box, so its number and its text are one control. Every change stores every setting
// (savePreferences) and, while scheduled backups are on, asks the service to reschedule; opening
// the pane does the same once for each check box.
class SchedulingPreferencesController : public PreferencePane {
  public:
    explicit SchedulingPreferencesController(const PreferencesContext& context);

    // The action of every control: the sender's enabling rule, then savePreferences.
    void updatePreferences(QObject* sender);
    void savePreferences();

    QCheckBox* automaticButton() const { return automaticButton_; }
    QSpinBox* systemIdleStepper() const { return systemIdleStepper_; }
    QSpinBox* userIdleStepper() const { return userIdleStepper_; }
    QCheckBox* scheduledButton() const { return scheduledButton_; }
    QComboBox* dailyWeeklyPopup() const { return dailyWeeklyPopup_; }
    QTimeEdit* timeDatePicker() const { return timeDatePicker_; }
    QLabel* weekdayLabel() const { return weekdayLabel_; }
    QComboBox* weekdayPopup() const { return weekdayPopup_; }
    QLabel* dayIntervalLabel() const { return dayIntervalLabel_; }
    QSpinBox* dayIntervalStepper() const { return dayIntervalStepper_; }
    QSpinBox* alertStepper() const { return alertStepper_; }

  private:
    void buildControls();
    void showSettings();
    void connectControls();
    void showWeekly();

    QSpinBox* alertStepper_;
    QCheckBox* automaticButton_;
    QSpinBox* systemIdleStepper_;
    QSpinBox* userIdleStepper_;
    QCheckBox* scheduledButton_;
    QComboBox* dailyWeeklyPopup_;
    QTimeEdit* timeDatePicker_;
    QLabel* weekdayLabel_;
    QComboBox* weekdayPopup_;
    QLabel* dayIntervalLabel_;
    QSpinBox* dayIntervalStepper_;
};

}  // namespace tavi
