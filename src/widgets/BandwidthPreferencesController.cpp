/*
 * The bandwidth pane maps a nine-step slider to an upload limit in bits per second, with the last
 * step meaning no limit. Two radio buttons choose between throttling always or only between two
 * times of day. The constructor builds the widgets, shows the stored settings, and only then
 * connects the signals, so filling in the controls schedules no save. Every user change refreshes
 * the label and enablement, marks the pane changed, and restarts a delayed save. configChanged
 * writes the four settings and tells the backup service. The destructor cancels any pending save
 * and saves at once.
 */
#include "widgets/BandwidthPreferencesController.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSlider>
#include <QTimeEdit>

#include "foundation/QVRLog.h"
#include "foundation/StringAdditions.h"
#include "model/SettingsKeys.h"
#include "widgets/LocalDates.h"

namespace tavi {

namespace {

// Slider position i stands for kTickValues[i] bits per second, so the values must stay ascending
// for tickMarkForThrottleValue's downward search.
constexpr uint32_t kTickValues[] = {16000,  32000,  64000,  128000, 256000,
                                    384000, 512000, 768000, 1024000};

// Any seconds past the minute are dropped; e.g. 63000 gives hours 17 and minutes 1050 − 1020 = 30,
// so 17:30.
QTime timeOfSeconds(int seconds) {
    int hours = seconds / 3600;
    int minutes = seconds / 60 - hours * 60;
    return QTime(hours, minutes);
}

int secondsOfTime(QTime time) {
    return time.hour() * 3600 + time.minute() * 60;
}

QTimeEdit* timePicker(const char* name) {
    auto* picker = new QTimeEdit;
    picker->setObjectName(name);
    picker->setDisplayFormat(LocalDates::timeFormat());
    return picker;
}

}  // namespace

BandwidthPreferencesController::BandwidthPreferencesController(const PreferencesContext& context)
    : PreferencePane(context, "Bandwidth", "Bandwidth Preferences", "performance.png",
                     "BandwidthPreferences") {
    buildControls();
    fixViewSize();
    showSettings();
    // The signals are not yet connected, so the label and enablement are brought up to date by
    // hand here.
    updateThrottleSlider();
    QObject::connect(throttleSlider_, &QSlider::valueChanged,
                     [this] { updatePreferences(throttleSlider_); });
    QObject::connect(throttleButtons_, &QButtonGroup::idClicked,
                     [this] { updatePreferences(throttleButtons_); });
    for (QTimeEdit* picker : {startTimePicker_, endTimePicker_}) {
        QObject::connect(picker, &QTimeEdit::timeChanged, [this, picker] { updatePreferences(picker); });
    }
}

BandwidthPreferencesController::~BandwidthPreferencesController() {
    // The scheduled lambda captures `this`, so it must not run after destruction; the save is done
    // here instead.
    if (pendingSave_ && context_.delayedCalls) context_.delayedCalls->cancel(pendingSave_);
    pendingSave_ = 0;
    configChanged();
}

void BandwidthPreferencesController::buildControls() {
    throttleSlider_ = new QSlider(Qt::Horizontal);
    throttleSlider_->setObjectName("throttleSlider");
    throttleSlider_->setRange(0, kLastTick);
    throttleSlider_->setPageStep(1);
    throttleSlider_->setTickPosition(QSlider::TicksBelow);
    throttleSlider_->setTickInterval(1);
    throttleSlider_->setMinimumWidth(260);
    throttleBPSText_ = new QLabel;
    throttleBPSText_->setObjectName("throttleBPSText");
    throttleBPSText_->setMinimumWidth(throttleBPSText_->fontMetrics().horizontalAdvance("Don't throttle  "));
    alwaysThrottleButton_ = new QRadioButton(QObject::tr("Always"));
    alwaysThrottleButton_->setObjectName("alwaysThrottleButton");
    throttleBetweenButton_ = new QRadioButton(QObject::tr("Only between"));
    throttleBetweenButton_->setObjectName("throttleBetweenButton");
    throttleButtons_ = new QButtonGroup(view_.get());
    throttleButtons_->setObjectName("throttleButtons");
    throttleButtons_->addButton(alwaysThrottleButton_, kAlwaysTag);
    throttleButtons_->addButton(throttleBetweenButton_, kBetweenTag);
    startTimePicker_ = timePicker("startTimePicker");
    endTimePicker_ = timePicker("endTimePicker");

    auto* layout = new QVBoxLayout(view_.get());
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);
    layout->addWidget(new QLabel(QObject::tr("Limit the upload speed of backups to:")));
    auto* limit = new QHBoxLayout;
    limit->addWidget(throttleSlider_, 1);
    limit->addSpacing(8);
    limit->addWidget(throttleBPSText_);
    layout->addLayout(limit);
    auto* ends = new QHBoxLayout;
    ends->addWidget(new QLabel(QObject::tr("Slower")));
    ends->addStretch();
    ends->addWidget(new QLabel(QObject::tr("Faster")));
    ends->addSpacing(throttleBPSText_->minimumWidth() + 8);
    layout->addLayout(ends);
    layout->addSpacing(6);
    layout->addWidget(alwaysThrottleButton_);
    auto* between = new QHBoxLayout;
    between->addWidget(throttleBetweenButton_);
    between->addWidget(startTimePicker_);
    between->addWidget(new QLabel(QObject::tr("and")));
    between->addWidget(endTimePicker_);
    between->addStretch();
    layout->addLayout(between);
    layout->addStretch();
}

void BandwidthPreferencesController::showSettings() {
    Configuration* config = configuration();
    // Without a configuration the slider shows the maximum, which lands on the last tick ("Don't
    // throttle").
    uint32_t limit = config ? config->throttleBitsPerSecond() : Configuration::kMaxThrottleBitsPerSecond;
    throttleSlider_->setValue(tickMarkForThrottleValue(limit));
    int tag = config ? config->intSettingForKey(QVRBandwidthThrottleAlwaysKey, kAlwaysTag) : kAlwaysTag;
    (tag == kAlwaysTag ? alwaysThrottleButton_ : throttleBetweenButton_)->setChecked(true);
    // The defaults 32400 and 63000 seconds show as 09:00 and 17:30.
    startTimePicker_->setTime(
        timeOfSeconds(config ? config->intSettingForKey(QVRBandwidthThrottleStartKey, 32400) : 32400));
    endTimePicker_->setTime(
        timeOfSeconds(config ? config->intSettingForKey(QVRBandwidthThrottleEndKey, 63000) : 63000));
}

uint32_t BandwidthPreferencesController::throttleValueForTickMark(int tick) {
    // Positions outside the slider's range count as the largest uint32_t value.
    if (tick < 0 || tick > kLastTick) return 0xFFFFFFFF;
    return kTickValues[tick];
}

// Returns the highest tick whose value does not exceed the rate. For example, 100000 gives tick 2
// (64000), because tick 3 needs 128000. Anything below 32000 gives tick 0, and a rate at least the
// last tick's value gives the last tick.
int BandwidthPreferencesController::tickMarkForThrottleValue(uint32_t bitsPerSecond) {
    for (int tick = kLastTick; tick > 0; --tick) {
        if (bitsPerSecond >= kTickValues[tick]) return tick;
    }
    return 0;
}

void BandwidthPreferencesController::updateThrottleSlider() {
    int tick = throttleSlider_->value();
    throttleBPSText_->setText(
        tick == kLastTick
            ? QString("Don't throttle")
            : QString::fromStdString(stringForBytesPerSecondRate(throttleValueForTickMark(tick) / 8.0)));
    bool throttled = tick != kLastTick;
    bool always = throttleButtons_->checkedId() == kAlwaysTag;
    alwaysThrottleButton_->setEnabled(throttled);
    throttleBetweenButton_->setEnabled(throttled);
    // The time pickers only matter when throttling is limited to a time window; with no throttle
    // even the radio buttons are disabled.
    startTimePicker_->setEnabled(throttled && !always);
    endTimePicker_->setEnabled(throttled && !always);
}

void BandwidthPreferencesController::updatePreferences(QObject*) {
    updateThrottleSlider();
    changed_ = true;
    // Without a delayed-call scheduler the change stays marked and is saved only when the pane is
    // destroyed.
    if (!context_.delayedCalls) return;
    // Debounce: each change replaces the pending save, so a slider drag writes the configuration
    // once, kSaveDelaySeconds after the last move.
    if (pendingSave_) context_.delayedCalls->cancel(pendingSave_);
    pendingSave_ = context_.delayedCalls->schedule(kSaveDelaySeconds, [this] {
        pendingSave_ = 0;
        configChanged();
    });
}

void BandwidthPreferencesController::configChanged() {
    // Nothing is written or announced unless a user change happened since the last save.
    if (!changed_) return;
    changed_ = false;
    QVRLogDebug("Saving configuration changes");
    if (Configuration* config = configuration()) {
        config->setThrottleBitsPerSecond(throttleValueForTickMark(throttleSlider_->value()));
        // Stores the checked button's id (kAlwaysTag or kBetweenTag) and each picker time as
        // seconds since midnight.
        config->setIntSetting(throttleButtons_->checkedId(), QVRBandwidthThrottleAlwaysKey);
        config->setIntSetting(secondsOfTime(startTimePicker_->time()), QVRBandwidthThrottleStartKey);
        config->setIntSetting(secondsOfTime(endTimePicker_->time()), QVRBandwidthThrottleEndKey);
    }
    QVRLogDebug("Notifying Backup Service of config change");
    // The service is told even when no configuration was available to write.
    if (context_.service) context_.service->configDidChange();
}

}  // namespace tavi
