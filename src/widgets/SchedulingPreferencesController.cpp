/*
 * Builds the Scheduling pane's controls in code, fills them from the pane's configuration, and
 * writes all of them back whenever any one changes. The constructor's order matters. The controls
 * must exist before showSettings fills them. The two updatePreferences calls then set the enabling
 * of the dependent controls from the loaded check boxes, and they also store the settings. The
 * signals are connected last, so loading the values does not trigger a save for each control.
 * Without a configuration, the controls keep their built-in values and nothing is read or written.
 */
#include "widgets/SchedulingPreferencesController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QTimeEdit>

#include "foundation/QVRLog.h"
#include "model/SettingsKeys.h"
#include "widgets/LocalDates.h"

namespace tavi {

namespace {

// Left indent for the rows that belong to a check box.
constexpr int kIndent = 22;

// The object name lets the control be found by name. The range clamps both typed values and loaded
// ones.
QSpinBox* stepper(const char* name, int minimum, int maximum) {
    auto* box = new QSpinBox;
    box->setObjectName(name);
    box->setRange(minimum, maximum);
    return box;
}

QLabel* textLabel(const QString& text) {
    return new QLabel(text);
}

// A row of controls and texts, left-aligned.
QHBoxLayout* row(std::initializer_list<QWidget*> widgets) {
    auto* layout = new QHBoxLayout;
    layout->setSpacing(6);
    for (QWidget* widget : widgets) layout->addWidget(widget);
    layout->addStretch();
    return layout;
}

// The picker shows 1 January 2000 at the stored time of day, as the scheduler reads only hour
// and minute.
QTime timeOfDate(SQLiteDate date) {
    // The stored instant is read in local time and cut to whole seconds, so only the hour and
    // minute the picker shows matter.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch());
    return QDateTime::fromSecsSinceEpoch(seconds.count()).time();
}

// Seconds are dropped: a picker showing 14:05:37 stores 14:05 on 1 January 2000, in local time.
SQLiteDate dateOfTime(QTime time) {
    QDateTime date(QDate(2000, 1, 1), QTime(time.hour(), time.minute()));
    return SQLiteDate(std::chrono::seconds(date.toSecsSinceEpoch()));
}

}  // namespace

SchedulingPreferencesController::SchedulingPreferencesController(const PreferencesContext& context)
    : PreferencePane(context, "Scheduling", "Scheduling", "schedule.tiff",
                     "SchedulingPreferences") {
    buildControls();
    fixViewSize();
    showSettings();
    updatePreferences(automaticButton_);
    updatePreferences(scheduledButton_);
    connectControls();
}

void SchedulingPreferencesController::buildControls() {
    automaticButton_ = new QCheckBox(QObject::tr("Back up automatically when this computer is idle"));
    automaticButton_->setObjectName("automaticButton");
    // Processor load in percent, from 1 to 100. userIdleStepper below holds the minutes shown in
    // its row, from 1 to 999.
    systemIdleStepper_ = stepper("systemIdleStepper", 1, 100);
    systemIdleStepper_->setSuffix(" %");
    userIdleStepper_ = stepper("userIdleStepper", 1, 999);
    scheduledButton_ = new QCheckBox(QObject::tr("Back up on a schedule"));
    scheduledButton_->setObjectName("scheduledButton");
    dailyWeeklyPopup_ = new QComboBox;
    dailyWeeklyPopup_->setObjectName("dailyWeeklyPopup");
    // Index 0 is Daily and index 1 is Weekly. showSettings, showWeekly and savePreferences all
    // rely on this.
    dailyWeeklyPopup_->addItems({QObject::tr("Daily"), QObject::tr("Weekly")});
    timeDatePicker_ = new QTimeEdit;
    timeDatePicker_->setObjectName("timeDatePicker");
    timeDatePicker_->setDisplayFormat(LocalDates::timeFormat());
    weekdayLabel_ = textLabel(QObject::tr("on"));
    weekdayLabel_->setObjectName("weekdayLabel");
    weekdayPopup_ = new QComboBox;
    weekdayPopup_->setObjectName("weekdayPopup");
    // Item index = weekday number, 0 Sunday.
    weekdayPopup_->addItems({QObject::tr("Sunday"), QObject::tr("Monday"), QObject::tr("Tuesday"),
                             QObject::tr("Wednesday"), QObject::tr("Thursday"),
                             QObject::tr("Friday"), QObject::tr("Saturday")});
    dayIntervalStepper_ = stepper("dayIntervalStepper", 1, 99);
    dayIntervalLabel_ = textLabel("days.");
    dayIntervalLabel_->setObjectName("dayIntervalLabel");
    // The label switches between "days." and "weeks.". Its minimum width is set to fit the longer
    // text, so the row does not shift when the text changes.
    dayIntervalLabel_->setMinimumWidth(dayIntervalLabel_->fontMetrics().horizontalAdvance("weeks."));
    // The number of days without a successful backup before the warning, from 1 to 365.
    alertStepper_ = stepper("alertStepper", 1, 365);

    // The layout is installed directly on view_, the view the pane base class provides.
    auto* layout = new QVBoxLayout(view_.get());
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(8);
    layout->addWidget(automaticButton_);
    auto* idle = row({textLabel(QObject::tr("when the processor load is below")), systemIdleStepper_,
                      textLabel(QObject::tr("and nobody has used it for")), userIdleStepper_,
                      textLabel(QObject::tr("minutes."))});
    idle->setContentsMargins(kIndent, 0, 0, 0);
    layout->addLayout(idle);
    layout->addSpacing(10);
    layout->addWidget(scheduledButton_);
    auto* schedule = row({dailyWeeklyPopup_, textLabel(QObject::tr("at")), timeDatePicker_,
                          weekdayLabel_, weekdayPopup_, textLabel(QObject::tr("every")),
                          dayIntervalStepper_, dayIntervalLabel_});
    schedule->setContentsMargins(kIndent, 0, 0, 0);
    layout->addLayout(schedule);
    layout->addSpacing(10);
    // The warning row has no indent because it belongs to no check box.
    layout->addLayout(row({textLabel(QObject::tr("Warn me when no backup has succeeded for")),
                           alertStepper_, textLabel(QObject::tr("days."))}));
    layout->addStretch();
}

void SchedulingPreferencesController::showSettings() {
    Configuration* config = configuration();
    // Without a configuration the controls keep their construction values: each spin box at its
    // minimum, Daily, Sunday and a time of 00:00.
    if (!config) return;
    // The defaults for missing keys are: automatic backups off, 30 % load, 15 minutes idle,
    // scheduled backups on, Sunday, an interval of 1 and a warning after 7 days.
    automaticButton_->setChecked(config->boolSettingForKey(QVRSchedulingAutomaticKey, false));
    systemIdleStepper_->setValue(config->intSettingForKey(QVRSchedulingAutomaticSystemIdleTimeKey, 30));
    userIdleStepper_->setValue(config->intSettingForKey(QVRSchedulingAutomaticIdleTimeKey, 15));
    scheduledButton_->setChecked(config->boolSettingForKey(QVRSchedulingDailyKey, true));
    dailyWeeklyPopup_->setCurrentIndex(config->boolSettingForKey(QVRSchedulingDailyWeeklyKey) ? 1 : 0);
    // With no stored time, the picker keeps its current time.
    if (auto date = config->dateSettingForKey(QVRSchedulingDailyTimeKey)) {
        timeDatePicker_->setTime(timeOfDate(*date));
    }
    weekdayPopup_->setCurrentIndex(config->intSettingForKey(QVRSchedulingDailyWeekdayKey, 0));
    dayIntervalStepper_->setValue(config->intSettingForKey(QVRSchedulingDailyIntervalKey, 1));
    alertStepper_->setValue(config->intSettingForKey(QVRSchedulingAlertDaysKey, 7));
    // The weekly controls are shown or hidden here directly, because the popup's signal is not
    // connected yet.
    showWeekly();
}

void SchedulingPreferencesController::connectControls() {
    // The check boxes use clicked rather than toggled, so only user clicks save; setChecked calls
    // from code do not.
    for (QCheckBox* box : {automaticButton_, scheduledButton_}) {
        QObject::connect(box, &QCheckBox::clicked, [this, box] { updatePreferences(box); });
    }
    for (QSpinBox* box : {systemIdleStepper_, userIdleStepper_, dayIntervalStepper_, alertStepper_}) {
        // valueChanged fires on typing as well as stepping, so each keystroke that changes a value
        // stores every setting.
        QObject::connect(box, &QSpinBox::valueChanged, [this, box] { updatePreferences(box); });
    }
    for (QComboBox* popup : {dailyWeeklyPopup_, weekdayPopup_}) {
        QObject::connect(popup, &QComboBox::currentIndexChanged,
                         [this, popup] { updatePreferences(popup); });
    }
    QObject::connect(timeDatePicker_, &QTimeEdit::timeChanged,
                     [this] { updatePreferences(timeDatePicker_); });
}

// Weekly shows "on" and the weekday, and the interval counts weeks. Daily hides them and the
// interval counts days. The chosen weekday is kept in both cases.
void SchedulingPreferencesController::showWeekly() {
    bool weekly = dailyWeeklyPopup_->currentIndex() == 1;
    weekdayLabel_->setVisible(weekly);
    weekdayPopup_->setVisible(weekly);
    dayIntervalLabel_->setText(weekly ? "weeks." : "days.");
}

// The sender decides which enabling rule runs. Any other control only saves.
void SchedulingPreferencesController::updatePreferences(QObject* sender) {
    QVRLogDebug("Got UI event from %s", sender ? sender->objectName().toUtf8().constData() : "");
    if (sender == automaticButton_) {
        bool on = automaticButton_->isChecked();
        systemIdleStepper_->setEnabled(on);
        userIdleStepper_->setEnabled(on);
    } else if (sender == scheduledButton_) {
        bool on = scheduledButton_->isChecked();
        // The four schedule inputs follow the check box, while the text labels stay as they are.
        for (QWidget* control : std::initializer_list<QWidget*>{
                 dailyWeeklyPopup_, timeDatePicker_, weekdayPopup_, dayIntervalStepper_}) {
            control->setEnabled(on);
        }
    } else if (sender == dailyWeeklyPopup_) {
        // The visible controls are updated before the save.
        showWeekly();
    }
    savePreferences();
}

// Writes every setting, not just the changed one, so after any change the store holds the pane as
// shown.
void SchedulingPreferencesController::savePreferences() {
    Configuration* config = configuration();
    if (!config) return;
    config->setBoolSetting(automaticButton_->isChecked(), QVRSchedulingAutomaticKey);
    config->setIntSetting(systemIdleStepper_->value(), QVRSchedulingAutomaticSystemIdleTimeKey);
    config->setIntSetting(userIdleStepper_->value(), QVRSchedulingAutomaticIdleTimeKey);
    config->setBoolSetting(scheduledButton_->isChecked(), QVRSchedulingDailyKey);
    config->setBoolSetting(dailyWeeklyPopup_->currentIndex() == 1, QVRSchedulingDailyWeeklyKey);
    // The picker's time is stored as a date on 1 January 2000, built by dateOfTime.
    config->setDateSetting(dateOfTime(timeDatePicker_->time()), QVRSchedulingDailyTimeKey);
    config->setIntSetting(weekdayPopup_->currentIndex(), QVRSchedulingDailyWeekdayKey);
    config->setIntSetting(dayIntervalStepper_->value(), QVRSchedulingDailyIntervalKey);
    // The reschedule is requested after the schedule keys are written, and only while scheduled
    // backups are on. The alert days are written after the request.
    if (scheduledButton_->isChecked() && context_.service) context_.service->rescheduleNextBackup();
    config->setIntSetting(alertStepper_->value(), QVRSchedulingAlertDaysKey);
}

}  // namespace tavi
