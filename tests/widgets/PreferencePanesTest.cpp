/*
 * Exercises the bandwidth, scheduling and general preference panes against the shared
 * PreferencesFixture. The fixture's config, service counters, status application and fake delayed
 * calls record what each pane writes and whom it tells. The bandwidth pane maps a nine-step slider
 * to bit rates and batches its changes behind a two-second delayed store. The scheduling pane
 * writes each change at once and reschedules only while scheduling is on, and the general pane
 * writes each box and starts or quits the status application. Tests click controls directly and
 * then read the config or the counters.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTimeEdit>

#include "model/SettingsKeys.h"
#include "widgets/BandwidthPreferencesController.h"
#include "widgets/GeneralPreferencesController.h"
#include "widgets/WidgetTestSupport.h"
#include "widgets/SchedulingPreferencesController.h"

namespace tavi {
namespace {

using Bandwidth = BandwidthPreferencesController;

// Ticks 0 to 8 map to nine fixed bit rates; the inverse picks the highest tick whose rate does not
// exceed the value.
TEST(BandwidthTicksTest, TicksAndTheirInverse) {
    const uint32_t values[] = {16000, 32000, 64000, 128000, 256000, 384000, 512000, 768000, 1024000};
    for (int tick = 0; tick <= 8; ++tick) {
        EXPECT_EQ(Bandwidth::throttleValueForTickMark(tick), values[tick]) << tick;
        EXPECT_EQ(Bandwidth::tickMarkForThrottleValue(values[tick]), tick) << tick;
        if (tick > 0) {
            // One below a tick's rate falls back to the tick before; for example, 31999 gives tick
            // 0.
            EXPECT_EQ(Bandwidth::tickMarkForThrottleValue(values[tick] - 1), tick - 1);
        }
    }
    // Ticks outside 0 to 8 mean no throttle at all.
    EXPECT_EQ(Bandwidth::throttleValueForTickMark(-1), 0xFFFFFFFFu);
    EXPECT_EQ(Bandwidth::throttleValueForTickMark(9), 0xFFFFFFFFu);
    const std::pair<uint32_t, int> inverse[] = {
        {0, 0}, {1048576, 8}, {0xFFFFFFFF, 8}, {100000, 2}, {400000, 5}};
    for (auto [value, tick] : inverse) {
        EXPECT_EQ(Bandwidth::tickMarkForThrottleValue(value), tick) << value;
    }
}

// Mixing the fixture in gives each test a fresh context, config, service and set of delayed calls.
class PanesTest : public testing::Test, public PreferencesFixture {};

TEST_F(PanesTest, BandwidthDefaultIsUnthrottledWithItsTimeControlsOff) {
    Bandwidth pane(context);
    // Tick 8 reads as no throttle, and its time controls stay disabled.
    EXPECT_EQ(pane.throttleSlider()->value(), 8);
    EXPECT_EQ(pane.throttleBPSText()->text(), "Don't throttle");
    for (QWidget* control : std::initializer_list<QWidget*>{
             pane.alwaysThrottleButton(), pane.throttleBetweenButton(), pane.startTimePicker(),
             pane.endTimePicker()}) {
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    }
    EXPECT_EQ(pane.startTimePicker()->time(), QTime(9, 0));
    EXPECT_EQ(pane.endTimePicker()->time(), QTime(17, 30));
    EXPECT_TRUE(delayedCalls.pending.empty());  // nothing counts as changed on opening

    pane.throttleSlider()->setValue(3);
    // Tick 3 is 128000 bits/s; dividing by 8 gives 16000 bytes, written with 1000 bytes to the KB
    // as "16.0 KB/s".
    EXPECT_EQ(pane.throttleBPSText()->text(), "16.0 KB/s");
    EXPECT_TRUE(pane.throttleBetweenButton()->isEnabled());
    EXPECT_FALSE(pane.startTimePicker()->isEnabled());  // "always" is chosen
    pane.throttleBetweenButton()->click();
    EXPECT_TRUE(pane.startTimePicker()->isEnabled());
    pane.throttleSlider()->setValue(8);
    delayedCalls.fireAll();
    // Moving back to tick 8 stores its 1024000 bits/s, not the 0xFFFFFFFF of an out-of-range tick,
    // and keeps the between choice.
    EXPECT_EQ(config->throttleBitsPerSecond(), 1024000u);
    EXPECT_EQ(config->intSettingForKey(QVRBandwidthThrottleAlwaysKey), Bandwidth::kBetweenTag);
}

TEST_F(PanesTest, BandwidthStoresTwoSecondsAfterTheLastChange) {
    config->setThrottleBitsPerSecond(100000);
    Bandwidth pane(context);
    // 100000 bits/s opens on tick 2, per the inverse mapping above.
    EXPECT_EQ(pane.throttleSlider()->value(), 2);
    pane.throttleSlider()->setValue(5);
    pane.throttleBetweenButton()->click();
    pane.startTimePicker()->setTime(QTime(8, 15));
    ASSERT_EQ(delayedCalls.pending.size(), 1u);  // each change restarted the wait
    // The three changes scheduled three calls; each of the first two was cancelled by the next,
    // leaving one.
    EXPECT_EQ(delayedCalls.cancelled, 2);
    EXPECT_EQ(delayedCalls.pending.begin()->second.seconds, 2.0);
    // Until the call fires, the config and the service are untouched.
    EXPECT_EQ(config->throttleBitsPerSecond(), 100000u);
    EXPECT_EQ(service.configChanges, 0);

    delayedCalls.fireAll();
    // Tick 5 is 384000; the times are stored as seconds past midnight, so 8:15 is 8·3600 + 15·60 =
    // 29700 and the default 17:30 is 63000.
    EXPECT_EQ(config->throttleBitsPerSecond(), 384000u);
    EXPECT_EQ(config->intSettingForKey(QVRBandwidthThrottleStartKey), 29700);
    EXPECT_EQ(config->intSettingForKey(QVRBandwidthThrottleEndKey), 63000);
    EXPECT_EQ(service.configChanges, 1);
    pane.configChanged();  // nothing pending: nothing stored, nobody told
    EXPECT_EQ(service.configChanges, 1);
}

TEST_F(PanesTest, BandwidthStoresAPendingChangeWhenThePaneGoes) {
    {
        Bandwidth pane(context);
        // Leaving the block destroys the pane with this store still pending.
        pane.throttleSlider()->setValue(0);
    }
    // The destructor cancelled the delayed call, stored tick 0's 16000 bits/s itself and told the
    // service once.
    EXPECT_TRUE(delayedCalls.pending.empty());
    EXPECT_EQ(config->throttleBitsPerSecond(), 16000u);
    EXPECT_EQ(service.configChanges, 1);
}

TEST_F(PanesTest, SchedulingOpensWithTheDefaultsAndWritesThem) {
    // Scheduled daily is the default mode, so the automatic idle steppers open disabled and the
    // weekday popup opens hidden.
    SchedulingPreferencesController pane(context);
    EXPECT_FALSE(pane.automaticButton()->isChecked());
    EXPECT_FALSE(pane.systemIdleStepper()->isEnabled());
    EXPECT_EQ(pane.systemIdleStepper()->value(), 30);
    EXPECT_EQ(pane.userIdleStepper()->value(), 15);
    EXPECT_TRUE(pane.scheduledButton()->isChecked());
    EXPECT_TRUE(pane.dailyWeeklyPopup()->isEnabled());
    EXPECT_EQ(pane.dayIntervalLabel()->text(), "days.");
    EXPECT_TRUE(pane.weekdayPopup()->isHidden());
    EXPECT_EQ(pane.alertStepper()->value(), 7);
    // Opening applied both check boxes' rules: every setting written, rescheduled twice.
    EXPECT_EQ(service.reschedules, 2);
    EXPECT_TRUE(config->boolSettingForKey(QVRSchedulingDailyKey, false));
    EXPECT_EQ(config->intSettingForKey(QVRSchedulingAutomaticSystemIdleTimeKey), 30);
    EXPECT_EQ(config->intSettingForKey(QVRSchedulingAlertDaysKey), 7);
}

TEST_F(PanesTest, SchedulingWritesInOrderAndReschedulesOnlyWhileOn) {
    SchedulingPreferencesController pane(context);
    int intervalAtReschedule = 0, alertDaysAtReschedule = 0;
    // The hook snapshots the config at each reschedule, showing which settings were written before
    // it.
    service.onReschedule = [&] {
        intervalAtReschedule = config->intSettingForKey(QVRSchedulingDailyIntervalKey);
        alertDaysAtReschedule = config->intSettingForKey(QVRSchedulingAlertDaysKey);
    };
    // The interval is written before rescheduling, so the hook already sees 3.
    pane.dayIntervalStepper()->setValue(3);
    EXPECT_EQ(intervalAtReschedule, 3);
    pane.alertStepper()->setValue(20);  // typed or stepped, one control
    EXPECT_EQ(alertDaysAtReschedule, 7);  // the alert days are written after the reschedule
    EXPECT_EQ(config->intSettingForKey(QVRSchedulingAlertDaysKey), 20);

    int before = service.reschedules;
    // This unchecks scheduling: the daily setting goes false and its controls are disabled.
    pane.scheduledButton()->click();
    EXPECT_FALSE(config->boolSettingForKey(QVRSchedulingDailyKey, true));
    EXPECT_FALSE(pane.timeDatePicker()->isEnabled());
    EXPECT_FALSE(pane.dayIntervalStepper()->isEnabled());
    pane.alertStepper()->setValue(9);
    // With scheduling off, a change is still written but triggers no reschedule, and this pane
    // counts no config change.
    EXPECT_EQ(service.reschedules, before);
    EXPECT_EQ(service.configChanges, 0);
}

// The pickers write times as every window writes them: the user's locale's short form.
TEST_F(PanesTest, TimePickersWriteTimesInTheUsersLocale) {
    struct Case {
        const char* locale;
        const char* start;
        const char* end;
        const char* scheduled;
    };
    const Case cases[] = {
        {"en_US", "9:00 AM", "5:30 PM", "3:45 AM"},
        {"de_DE", "09:00", "17:30", "03:45"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        ScopedLocale locale(c.locale);
        // Both panes are built inside the loop, so each reads the locale then in force.
        Bandwidth bandwidth(context);
        EXPECT_EQ(bandwidth.startTimePicker()->text(), c.start);
        EXPECT_EQ(bandwidth.endTimePicker()->text(), c.end);
        SchedulingPreferencesController scheduling(context);
        scheduling.timeDatePicker()->setTime(QTime(3, 45));
        EXPECT_EQ(scheduling.timeDatePicker()->text(), c.scheduled);
    }
}

TEST_F(PanesTest, SchedulingWeeklyShowsTheWeekdayAndStoresTheChoices) {
    SchedulingPreferencesController pane(context);
    // Switching to automatic enables the idle steppers.
    pane.automaticButton()->click();
    EXPECT_TRUE(pane.userIdleStepper()->isEnabled());
    // Index 1 is weekly: the weekday popup and label appear, and the interval unit reads weeks.
    pane.dailyWeeklyPopup()->setCurrentIndex(1);
    EXPECT_FALSE(pane.weekdayPopup()->isHidden());
    EXPECT_FALSE(pane.weekdayLabel()->isHidden());
    EXPECT_EQ(pane.dayIntervalLabel()->text(), "weeks.");
    pane.weekdayPopup()->setCurrentIndex(3);
    pane.timeDatePicker()->setTime(QTime(3, 45));
    EXPECT_TRUE(config->boolSettingForKey(QVRSchedulingAutomaticKey));
    EXPECT_TRUE(config->boolSettingForKey(QVRSchedulingDailyWeeklyKey));
    EXPECT_EQ(config->intSettingForKey(QVRSchedulingDailyWeekdayKey), 3);
    // The stored date is turned into whole seconds and then into a local QDateTime; the picker's
    // time lands on 1 January 2000.
    QDateTime stored = QDateTime::fromSecsSinceEpoch(std::chrono::duration_cast<std::chrono::seconds>(
        config->dateSettingForKey(QVRSchedulingDailyTimeKey)->time_since_epoch()).count());
    EXPECT_EQ(stored, QDateTime(QDate(2000, 1, 1), QTime(3, 45)));

    // A second pane reads the stored values back instead of the defaults.
    SchedulingPreferencesController reopened(context);
    EXPECT_EQ(reopened.timeDatePicker()->time(), QTime(3, 45));
    EXPECT_EQ(reopened.weekdayPopup()->currentIndex(), 3);
    EXPECT_EQ(reopened.dayIntervalLabel()->text(), "weeks.");
}

TEST_F(PanesTest, GeneralStoresEachBoxAndDrivesTheStatusApplication) {
    // This is set before the pane opens, so the box starts checked from the config.
    config->setBoolSetting(true, QVRShowHiddenFilesKey);
    statusApplication.loginItem = true;
    GeneralPreferencesController pane(context);
    EXPECT_FALSE(pane.autoInstallButton()->isChecked());
    EXPECT_TRUE(pane.showStatusButton()->isChecked());
    EXPECT_TRUE(pane.showHiddenFilesButton()->isChecked());

    pane.autoInstallButton()->click();
    EXPECT_TRUE(config->boolSettingForKey(QVRSilentyInstallUpdatesKey));
    pane.showHiddenFilesButton()->click();
    EXPECT_FALSE(config->boolSettingForKey(QVRShowHiddenFilesKey, true));
    // Each of the two boxes wrote its key and told the service once.
    EXPECT_EQ(service.configChanges, 2);

    // Unchecking show status drops the login item and quits the status application; checking it
    // again restores the item and launches the application.
    pane.showStatusButton()->click();
    EXPECT_FALSE(statusApplication.loginItem);
    EXPECT_EQ(statusApplication.quits, 1);
    pane.showStatusButton()->click();
    EXPECT_TRUE(statusApplication.loginItem);
    EXPECT_EQ(statusApplication.launches, 1);
    // The two status clicks also counted as config changes, making 4 in all.
    EXPECT_EQ(service.configChanges, 4);

    // Leaving the pane notifies the service once more but launches nothing.
    pane.switchFromView();
    EXPECT_EQ(service.configChanges, 5);
    EXPECT_EQ(statusApplication.launches, 1);
}

}  // namespace
}  // namespace tavi
