/*
 * Drives StatusAppController through StatusAppFixture. The fixture provides a fake service, a fake
 * clock advanced by calls.advance, and recorders for alerts, desktop notifications, opened
 * addresses and launched or run programs. Each test scripts the service's presence, replies,
 * silence or refusals, then reads back what the tray item and the status window show. Settings
 * made before startedController, such as service.present, service.status and addRun history, are
 * what the controller finds when it starts. Settings made later take effect only at the next
 * reconnect, poll or service notification.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QAction>
#include <QLabel>
#include <QTest>
#include <QWidget>

#include "model/SettingsKeys.h"
#include "status/StatusItemController.h"
#include "status/StatusTestSupport.h"
#include "status/StatusTexts.h"
#include "status/StatusWindowController.h"
#include "support/StderrCapture.h"
#include "widgets/KXClickableURLTextField.h"

namespace tavi {
namespace {

constexpr int kPatienceMs = 20000;  // only a broken controller waits this long

// Joins gtest with the fixture, which supplies service, calls, alerts, desktopNotifications and
// the other recorders used below.
class StatusAppControllerTest : public testing::Test, public StatusAppFixture {};

TEST_F(StatusAppControllerTest, AnAbsentServiceIsTriedEveryTwoSecondsUntilItAppears) {
    auto app = startedController();
    EXPECT_FALSE(app->connected());
    // Baseline after launch: the next attempt must come exactly 2 s of fake time later, not at 1.9
    // s.
    const int tries = service.connects;
    calls.advance(1.9);
    EXPECT_EQ(service.connects, tries);
    calls.advance(0.1);
    EXPECT_EQ(service.connects, tries + 1);

    service.present = true;
    // The retry at the next 2 s mark finds the service and connects.
    calls.advance(2);
    EXPECT_TRUE(app->connected());
    EXPECT_TRUE(service.handlers.notification) << "registered for the notifications";
    const int connects = service.connects;
    calls.advance(10);
    EXPECT_EQ(service.connects, connects) << "no retries once connected";
    EXPECT_FALSE(app->inBackup());
}

TEST_F(StatusAppControllerTest, ABackupFoundAtConnectionIsPolledEverySecondUntilItFinishes) {
    service.present = true;
    // uploadingStatus(2, 1000, 0, 0) is an upload of 2 files totalling 1000 bytes, announced below
    // as "Uploading 2 files (1000 B)".
    service.status = uploadingStatus(2, 1000, 0, 0);
    auto app = startedController();
    EXPECT_TRUE(app->inBackup());
    EXPECT_EQ(app->statusItemController()->imageName(), StatusItemController::kBackingUpImage);
    EXPECT_EQ(app->statusItemController()->startCancelBackupItem()->text(), "Stop Backup");

    const int polls = service.statusCalls;
    // During a backup the status is polled once a second, so 3 s gives 3 polls.
    calls.advance(3);
    EXPECT_EQ(service.statusCalls, polls + 3);
    ASSERT_EQ(desktopNotifications.size(), 1u) << "the upload found at connection is announced once";
    EXPECT_EQ(desktopNotifications[0].second, "Uploading 2 files (1000 B)");

    service.status.reset();
    service.send(QVRBackupFinishedNotification);
    EXPECT_FALSE(app->inBackup());
    EXPECT_EQ(app->statusItemController()->imageName(), StatusItemController::kIdleImage);
    const int after = service.statusCalls;
    // Between backups polls come every kPollSeconds, so twice that gives exactly two more.
    calls.advance(2 * StatusAppController::kPollSeconds);
    EXPECT_EQ(service.statusCalls, after + 2) << "between backups every 3 s";
}

TEST_F(StatusAppControllerTest, AServiceVanishingMidBackupEndsTheBackupAndIsReconnected) {
    service.present = true;
    auto app = startedController();
    service.status = uploadingStatus(2, 1000, 0, 0);
    service.send(QVRBackupStartedNotification);
    app->showStatusWindow();
    ASSERT_TRUE(app->inBackup());
    EXPECT_EQ(app->statusController()->selectedTab(), StatusWindowController::kBackingUpTab);

    // After vanish the controller must be disconnected and out of the backup at once, with no
    // clock advance.
    service.vanish();
    EXPECT_FALSE(app->connected());
    EXPECT_FALSE(app->inBackup());
    EXPECT_FALSE(app->backupStatus());
    EXPECT_EQ(app->statusItemController()->imageName(), StatusItemController::kNoServiceImage);
    EXPECT_EQ(app->statusItemController()->backupStatusLineOne()->text(),
              StatusTexts::kServiceNotRunning);
    // The window changes tabs only on its next one-second refresh, not at the moment the service
    // is lost.
    calls.advance(1);
    EXPECT_EQ(app->statusController()->selectedTab(), StatusWindowController::kFilesBackedUpTab);
    EXPECT_EQ(app->statusController()->backedUpHeaderTextField()->text(),
              StatusTexts::kServiceNotRunning);
    // A backup ended by losing the service must not be announced as finished.
    for (const auto& [name, text] : desktopNotifications) {
        EXPECT_NE(name, QVRBackupFinishedNotification) << "not told while disconnected";
    }

    service.present = true;
    // One reconnect period later the service is found again and the controller registers its died
    // handler anew.
    calls.advance(2);
    EXPECT_TRUE(app->connected());
    EXPECT_TRUE(service.handlers.died);
    EXPECT_EQ(app->statusItemController()->imageName(), StatusItemController::kIdleImage);
    // This test adds no run history, hence the no-backups texts once connected.
    EXPECT_EQ(app->statusItemController()->backupStatusLineOne()->text(), "No Backups Yet");
    EXPECT_EQ(app->statusController()->backedUpHeaderTextField()->text(), "No backups yet.");
}

// A service that was never started (or is gone): neither the tray nor the window says the files
// are backed up, and Start Backup in either says how an administrator starts the service.
TEST_F(StatusAppControllerTest, WithoutAServiceNothingSaysBackedUpAndStartBackupExplains) {
    // addRun(0.5, 0) records a successful run half a day ago, which the texts show as 12 hours; a
    // nonzero second argument makes a failed run, as the stale cases use.
    addRun(0.5, 0);
    auto app = startedController();
    app->showStatusWindow();
    StatusItemController& item = *app->statusItemController();
    StatusWindowController& window = *app->statusController();
    EXPECT_TRUE(app->serviceNotRunning());
    EXPECT_EQ(item.imageName(), StatusItemController::kNoServiceImage);
    EXPECT_EQ(item.backupStatusLineOne()->text(), StatusTexts::kServiceNotRunning);
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), StatusTexts::kServiceNotRunning);
    EXPECT_EQ(window.backedUpStatus2TextField()->text(),
              "Last successful backup ended 12 hours ago.");
    // The window's third line tells how an administrator starts the service.
    EXPECT_NE(window.backedUpStatus3TextField()->plainText().toStdString().find(
                  "systemctl start tavi-backup.service"),
              std::string::npos);

    // Both the window's button and the menu item must open an alert while no service runs.
    window.clickStartButton();
    item.startCancelBackupItem()->trigger();
    ASSERT_EQ(alerts.shown.size(), 2u) << "one for the window's button, one for the menu's";
    for (const RecordingAlerts::Shown& shown : alerts.shown) {
        EXPECT_EQ(shown.title, StatusTexts::kServiceNotRunning);
        for (const char* part : {"sudo systemctl start tavi-backup.service\n",
                                 "sudo start-stop-daemon --start --background --exec \\\n"
                                 "/usr/lib/tavi/TaviBackup"}) {
            EXPECT_NE(shown.text.find(part), std::string::npos) << shown.text;
        }
    }

    service.present = true;
    // After one reconnect period all texts return to their connected forms, now with the
    // 12-hour-old run.
    calls.advance(StatusAppController::kReconnectSeconds);
    EXPECT_EQ(item.imageName(), StatusItemController::kIdleImage);
    EXPECT_EQ(item.backupStatusLineOne()->text(), "Last backup: 12 hours ago");
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), "Your files are backed up.");
    window.clickStartButton();
    EXPECT_EQ(service.starts, 1);
    // Start Backup now reaches the service: starts goes to 1 and no alert is added.
    EXPECT_EQ(alerts.shown.size(), 2u);
}

// Asked at the connection and after each run (when the service tries to watch again); the
// service's absence says more, and hides it.
TEST_F(StatusAppControllerTest, AServiceThatDoesNotWatchIsSaidSoWithWhyUntilItWatchesAgain) {
    addRun(0.5, 0);
    service.present = true;
    // A non-empty watchProblem is the service's reason for not watching; the window shows it in
    // full, the tray item only a short line.
    service.watchProblem = "Could not open the file-system event device: inotify cannot start";
    auto app = startedController();
    app->showStatusWindow();
    StatusItemController& item = *app->statusItemController();
    QLabel& watch = *app->statusController()->backedUpWatchTextField();
    EXPECT_EQ(app->statusController()->backedUpHeaderTextField()->text(),
              "Your files are backed up.");
    EXPECT_FALSE(watch.isHidden());
    EXPECT_EQ(watch.text().toStdString(), StatusTexts::notWatching(service.watchProblem));
    QWidget& window = *app->statusController()->window();
    // The window must be taller than its base height plus one line of the watch label's font.
    EXPECT_GT(window.height(),
              StatusWindowController::kFilesBackedUpHeight + watch.fontMetrics().height())
        << "the window grows by the line";
    EXPECT_TRUE(item.watchLine()->isVisible());
    EXPECT_EQ(item.watchLine()->text(), StatusTexts::kNotWatching);

    service.watchProblem = "";
    // A started and finished run makes the controller ask about watching again.
    service.send(QVRBackupStartedNotification);
    service.send(QVRBackupFinishedNotification);
    // The poll brings the empty answer: the line hides and the window shrinks back to its base
    // height exactly.
    calls.advance(StatusAppController::kPollSeconds);
    EXPECT_TRUE(watch.isHidden());
    EXPECT_FALSE(item.watchLine()->isVisible());
    EXPECT_EQ(window.height(), StatusWindowController::kFilesBackedUpHeight);

    service.watchProblem = "Stopped watching: std::bad_alloc";
    service.send(QVRBackupStartedNotification);
    service.send(QVRBackupFinishedNotification);
    calls.advance(StatusAppController::kPollSeconds);
    EXPECT_EQ(watch.text().toStdString(), StatusTexts::notWatching(service.watchProblem));
    // Losing the service hides the watch line even though the last answer named a problem.
    service.vanish();
    EXPECT_TRUE(watch.isHidden());
    EXPECT_FALSE(item.watchLine()->isVisible());
}

// A service that holds its name but answers nothing (stopped, deadlocked): within 15 s the item
// and the window say so, with one question open at a time; Start Backup returns at once; the
// usual texts come back once it answers.
TEST_F(StatusAppControllerTest, AServiceThatAnswersNothingIsShownAsNotAnsweringUntilItAnswers) {
    addRun(0.5, 0);
    service.present = true;
    auto app = startedController();
    app->showStatusWindow();
    StatusItemController& item = *app->statusItemController();
    StatusWindowController& window = *app->statusController();
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), "Your files are backed up.");

    // A silent service keeps every call in held and answers none.
    service.silent = true;
    // 15 s of unanswered polling is enough to report the service as not answering.
    calls.advance(15);
    EXPECT_TRUE(app->serviceNotAnswering());
    EXPECT_EQ(item.imageName(), StatusItemController::kNoServiceImage);
    EXPECT_EQ(item.backupStatusLineOne()->text(), StatusTexts::kServiceNotAnswering);
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), StatusTexts::kServiceNotAnswering);
    EXPECT_EQ(window.backedUpStatus2TextField()->text(),
              "Last successful backup ended 12 hours ago.");
    // While one status question is open, no second one is sent.
    EXPECT_EQ(service.held.size(), 1u) << "one question at a time";

    // Start Backup does not block: its call joins the held ones and no alert opens.
    window.clickStartButton();
    EXPECT_EQ(service.held.size(), 2u);
    EXPECT_TRUE(alerts.shown.empty());

    // Answering both held calls clears the not-answering state, and the start is counted.
    service.answerHeldCalls();
    EXPECT_FALSE(app->serviceNotAnswering());
    EXPECT_EQ(service.starts, 1);
    EXPECT_EQ(item.imageName(), StatusItemController::kIdleImage);
    EXPECT_EQ(item.backupStatusLineOne()->text(), "Last backup: 12 hours ago");
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), "Your files are backed up.");
    EXPECT_TRUE(alerts.shown.empty());
}

// A call that times out says the service is not answering; one the bus refuses is the refusal
// of this user; neither is shown as an answer.
TEST_F(StatusAppControllerTest, StartBackupThatTimesOutSaysTheServiceIsNotAnswering) {
    service.present = true;
    auto app = startedController();
    app->showStatusWindow();
    // NoReply is the bus's timeout error; Start Backup's alert and the window both turn it into
    // not answering.
    service.failsWith = "org.freedesktop.DBus.Error.NoReply";
    app->statusController()->clickStartButton();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, StatusTexts::kServiceNotAnswering);
    EXPECT_TRUE(app->serviceNotAnswering());
    EXPECT_EQ(app->statusController()->backedUpHeaderTextField()->text(),
              StatusTexts::kServiceNotAnswering);

    service.failsWith = "org.freedesktop.DBus.Error.AccessDenied";
    // The next poll fails with AccessDenied, which replaces not answering with a refusal of this
    // user and its own header.
    calls.advance(StatusAppController::kPollSeconds);
    EXPECT_TRUE(app->serviceRefusesThisUser());
    EXPECT_FALSE(app->serviceNotAnswering());
    EXPECT_EQ(app->statusController()->backedUpHeaderTextField()->text(),
              "Tavi cannot reach the backup service.");
}

// The service's refusal of Start Backup (a refused deployment file) in an alert with its
// reason; the window says that backups cannot run and why until a backup starts. "" is a run
// that goes already.
TEST_F(StatusAppControllerTest, StartBackupShowsTheServicesRefusalAndTheWindowSaysWhy) {
    const std::string refusal =
        "Deployment file /etc/tavi/deployment.conf is writable by its group: not used";
    service.present = true;
    // A set startRefusal makes the fake service decline Start Backup with that reason.
    service.startRefusal = refusal;
    auto app = startedController();
    app->showStatusWindow();
    StatusWindowController& window = *app->statusController();
    app->statusItemController()->startCancelBackupItem()->trigger();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, StatusTexts::kBackupsCannotRun);
    EXPECT_EQ(alerts.shown[0].text, refusal);
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), StatusTexts::kBackupsCannotRun);
    EXPECT_EQ(window.backedUpStatus3TextField()->plainText().toStdString(), refusal);
    // A minute of polls leaves the refusal in place; only a new service or a started backup clears
    // it.
    calls.advance(60);
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), StatusTexts::kBackupsCannotRun);

    // The refusal was the service's that went: the one that comes next is asked anew.
    service.vanish();
    service.startRefusal.reset();
    service.present = true;
    calls.advance(StatusAppController::kReconnectSeconds);
    EXPECT_TRUE(app->connected());
    // Reconnecting to a new service drops the remembered refusal.
    EXPECT_FALSE(app->startRefusal());
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), "No backups yet.");
    service.startRefusal = refusal;
    window.clickStartButton();
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), StatusTexts::kBackupsCannotRun);

    // A backup that starts clears the refusal without any new Start Backup.
    service.send(QVRBackupStartedNotification);
    EXPECT_FALSE(app->startRefusal());
    service.send(QVRBackupFinishedNotification);
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), "No backups yet.");

    // An empty refusal means a run was already going: no alert and no cannot-run header.
    service.startRefusal = "";
    window.clickStartButton();
    EXPECT_EQ(alerts.shown.size(), 2u) << "a run that goes already is no refusal";
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), "No backups yet.");
}

// The menu and the window read one clock at one tick: at every second they say the same "ago".
TEST_F(StatusAppControllerTest, TheMenuAndTheWindowSayTheSameAgoAtEveryMoment) {
    // 30.0 / kDay is a run 30 seconds ago expressed in days, so the 200-second loop crosses
    // several minute boundaries, where texts read from two clocks could disagree.
    addRun(30.0 / kDay, 0);
    service.present = true;
    auto app = startedController();
    app->showStatusWindow();
    const std::string menuPrefix = "Last backup: ", windowPrefix = "Last successful backup ended ";
    for (int second = 0; second < 200; ++second) {
        calls.advance(1);
        std::string menu = app->statusItemController()->backupStatusLineOne()->text().toStdString();
        std::string window = app->statusController()->backedUpStatusTextField()->text().toStdString();
        // rfind(prefix, 0) returns 0 only when the text begins with the prefix.
        ASSERT_EQ(menu.rfind(menuPrefix, 0), 0u) << menu;
        ASSERT_EQ(window.rfind(windowPrefix, 0), 0u) << window;
        // "12 minutes ago" and "12 minutes ago."
        EXPECT_EQ(menu.substr(menuPrefix.size()) + ".", window.substr(windowPrefix.size()))
            << "at second " << second;
    }
}

TEST_F(StatusAppControllerTest, ServiceNotificationsDriveTheBackupAndItsDesktopNotifications) {
    service.present = true;
    auto app = startedController();
    BackupStatus scanning;
    // A scanning backup has started, but its phase is one that gets no announcement.
    scanning.status = BackupStatus::kScanning;
    service.status = scanning;
    service.send(QVRBackupStartedNotification);
    EXPECT_TRUE(app->inBackup());
    EXPECT_TRUE(desktopNotifications.empty()) << "only the upload phase is announced";

    service.status = uploadingStatus(1, 2048, 0, 0);
    // The one-second poll sees the upload phase and announces it once; 2048 bytes show as 2.0 KB.
    calls.advance(1);
    ASSERT_EQ(desktopNotifications.size(), 1u);
    EXPECT_EQ(desktopNotifications[0].first, QVRBackupStartedNotification);
    EXPECT_EQ(desktopNotifications[0].second, "Uploading 1 file (2.0 KB)");
    calls.advance(5);
    EXPECT_EQ(desktopNotifications.size(), 1u) << "once per phase change";

    // A fresh successful run, so the finished backup leaves new history to read.
    addRun(0, 0);
    service.status.reset();
    service.send(QVRBackupFinishedNotification);
    ASSERT_EQ(desktopNotifications.size(), 2u);
    EXPECT_EQ(desktopNotifications[1].first, QVRBackupFinishedNotification);
    ASSERT_TRUE(app->lastSuccessfulBackup()) << "the history is read again";
}

TEST_F(StatusAppControllerTest, AStatusThatCannotBeReadKeepsTheWindowAndSaysABackupRuns) {
    service.present = true;
    service.status = uploadingStatus(4, 1000, 500, 0);
    auto app = startedController();
    app->showStatusWindow();
    calls.advance(1);
    StatusWindowController& window = *app->statusController();
    ASSERT_EQ(window.backupStatusTextField()->text(), "Uploading 4 files (1000 B)");

    // statusRaises makes the status call fail instead of returning.
    service.statusRaises = true;
    // The failed polls keep the last readable status on screen and the tab unchanged, while the
    // menu falls back to a generic in-progress line.
    calls.advance(3);
    EXPECT_TRUE(app->statusUnreadable());
    EXPECT_EQ(app->statusItemController()->backupStatusLineOne()->text(), "Backup in progress...");
    EXPECT_EQ(window.selectedTab(), StatusWindowController::kBackingUpTab);
    EXPECT_EQ(window.backupStatusTextField()->text(), "Uploading 4 files (1000 B)");
}

// The stale-backup warning: which combinations warn, with which text.
struct StaleCase {
    const char* name;
    // Days without a successful backup after which a warning is due.
    int alertDays;
    std::optional<double> successDaysAgo;  // nothing: never a successful backup
    std::optional<double> warnedDaysAgo;   // nothing: the stored date is cleared
    // True when a backup runs at start, which holds the warning back.
    bool inBackup;
    const char* expected;                  // nullptr: no warning
};

class StaleBackupTest : public StatusAppControllerTest,
                        public testing::WithParamInterface<StaleCase> {};

TEST_P(StaleBackupTest, WarnsAtMostOnceADayWhenNoBackupSucceededForTooLong) {
    const StaleCase& c = GetParam();
    {
        auto config = Configuration::configuration("tavi-status");
        config->setIntSetting(c.alertDays, QVRSchedulingAlertDaysKey);
        if (c.warnedDaysAgo) {
            // kEpoch is the fake clock's start in seconds, so kEpoch - 2 * kDay stores a warning
            // made two days before launch.
            config->setDateSetting(SQLiteDate(std::chrono::seconds(
                                       static_cast<int64_t>(kEpoch - *c.warnedDaysAgo * kDay))),
                                   QVRSchedulingAlertDateKey);
        } else {
            // A null value clears any stored warning date.
            config->setSetting(SQLiteValue(), QVRSchedulingAlertDateKey);
        }
    }
    if (c.successDaysAgo) addRun(*c.successDaysAgo, 0);
    addRun(0.5, 10);  // a failed run never counts
    service.present = true;
    if (c.inBackup) service.status = uploadingStatus(1, 1, 0, 0);
    auto app = startedController();
    // One second before kStaleCheckSeconds no check has run yet.
    calls.advance(StatusAppController::kStaleCheckSeconds - 1);
    EXPECT_TRUE(alerts.shown.empty()) << "the first check comes 600 s after launch";
    calls.advance(1);
    if (!c.expected) {
        EXPECT_TRUE(alerts.shown.empty());
        return;
    }
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Tavi Error");
    EXPECT_EQ(alerts.shown[0].text, c.expected);
    // The first warning came at S = kStaleCheckSeconds; this moves the clock to kDay - S, under a
    // day since then, and the next step to kDay + S, exactly a day after it.
    calls.advance(kDay - 2 * StatusAppController::kStaleCheckSeconds);
    EXPECT_EQ(alerts.shown.size(), 1u) << "none for a day even though still stale";
    calls.advance(2 * StatusAppController::kStaleCheckSeconds);
    EXPECT_EQ(alerts.shown.size(), 2u) << "again after a day";
}

const char kSevenDays[] = "More than 7 days have passed since the last successful backup.";
const char kNever[] = "Tavi has not yet successfully backed up.";

// WarnedAnHourAgo stays quiet though 8 days are stale, because a warning came within the day;
// WarnedTwoDaysAgo warns again; DuringABackup stays quiet while a backup runs.
INSTANTIATE_TEST_SUITE_P(
    Matrix, StaleBackupTest,
    testing::Values(StaleCase{"EightDaysOfSeven", 7, 8, std::nullopt, false, kSevenDays},
                    StaleCase{"SixDaysOfSeven", 7, 6, std::nullopt, false, nullptr},
                    StaleCase{"ThreeDaysOfTwo", 2,  3, std::nullopt, false,
                              "More than 2 days have passed since the last successful backup."},
                    StaleCase{"NeverBackedUp", 7, std::nullopt, std::nullopt, false, kNever},
                    StaleCase{"WarnedAnHourAgo", 7, 8, 1.0 / 24, false, nullptr},
                    StaleCase{"WarnedTwoDaysAgo", 7, 8, 2, false, kSevenDays},
                    StaleCase{"DuringABackup", 7, 8, std::nullopt, true, nullptr}),
    [](const testing::TestParamInfo<StaleCase>& info) { return info.param.name; });

TEST_F(StatusAppControllerTest, TheStaleWarningStoresItsDateBeforeTheAlertOpens) {
    addRun(30, 0);
    auto app = startedController();
    std::optional<SQLiteDate> storedWhileOpen;
    // Runs while the alert is open, where a modal loop could let the stale timer fire again.
    alerts.during = [&] {
        storedWhileOpen = Configuration::configuration("tavi-status")
                              ->dateSettingForKey(QVRSchedulingAlertDateKey);
        app->checkStaleBackup();  // the timer firing inside the alert's loop
    };
    // A warning two days back is old enough for the first check to warn.
    Configuration::configuration("tavi-status")
        ->setDateSetting(SQLiteDate(std::chrono::seconds(static_cast<int64_t>(kEpoch - 2 * kDay))),
                         QVRSchedulingAlertDateKey);
    calls.advance(StatusAppController::kStaleCheckSeconds);
    // One alert only: the date stored before the alert opened makes the nested check see a warning
    // just made.
    ASSERT_EQ(alerts.shown.size(), 1u) << "the check inside the open alert warned again";
    ASSERT_TRUE(storedWhileOpen);
    // The stored date is within a second of the fake clock's current time.
    EXPECT_NEAR(std::chrono::duration<double>(storedWhileOpen->time_since_epoch()).count(), now(), 1);
}

// The update offer: its texts and buttons, what it records and what it opens.
TEST_F(StatusAppControllerTest, TheUpdateOfferRecordsTheVersionAndOpensOnlyHttpsAddresses) {
    service.present = true;
    auto app = startedController();
    bool recordedBeforeAlert = false;
    // Read while the alert is up, so the version must be recorded before the alert shows.
    alerts.during = [&] {
        recordedBeforeAlert =
            Configuration::configuration("tavi-status")->offeredToUpdateVersion("1.0.0.0");
    };
    // The default answer is Download Now, which opens the address.
    alerts.answer = Alerts::Answer::Default;
    service.send(QVRUpdateAvailableNotification,
                 {{kUpdateAvailableVersionKey, "1.0.0.0"},
                  {kUpdateAvailableURLKey, "https://example.invalid/tavi.deb"},
                  {kUpdateAvailableRequiredKey, false}});
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "New version of Tavi is available.");
    EXPECT_EQ(alerts.shown[0].text,
              "Tavi version 1.0.0.0 is now available. You are currently using version 0.9.2.0.\n\n"
              "Would you like to download this update now?");
    EXPECT_EQ(alerts.shown[0].defaultButton, "Download Now");
    EXPECT_EQ(alerts.shown[0].alternate, "Skip This Version");
    EXPECT_TRUE(recordedBeforeAlert);
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/tavi.deb"});

    // A required update changes the text and the alternate button; this address is plain http, so
    // it is recorded but not opened.
    service.send(QVRUpdateAvailableNotification,
                 {{kUpdateAvailableVersionKey, "1.0.0.1"},
                  {kUpdateAvailableURLKey, "http://example.invalid/tavi.deb"},
                  {kUpdateAvailableRequiredKey, true}});
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].text,
              "Tavi version 1.0.0.1 is now available. You are currently using version 0.9.2.0.\n\n"
              "Installing this upgrade is required for Tavi to continue working.\n\n"
              "Would you like to download this update now?");
    EXPECT_EQ(alerts.shown[1].alternate, "Download Later (Cancel Backup)");
    EXPECT_EQ(opened.size(), 1u) << "an http address is not opened";
    EXPECT_TRUE(Configuration::configuration("tavi-status")->offeredToUpdateVersion("1.0.0.1"));

    // The alternate answer skips the version: nothing opens, yet the version is still recorded as
    // offered.
    alerts.answer = Alerts::Answer::Alternate;
    service.send(QVRUpdateAvailableNotification,
                 {{kUpdateAvailableVersionKey, "1.0.0.2"},
                  {kUpdateAvailableURLKey, "https://example.invalid/tavi.deb"}});
    EXPECT_EQ(opened.size(), 1u) << "skipped";
    EXPECT_TRUE(Configuration::configuration("tavi-status")->offeredToUpdateVersion("1.0.0.2"));
}

TEST_F(StatusAppControllerTest, TheServicesRelaunchRequestStartsTheHelper) {
    service.present = true;
    auto app = startedController();
    // Calls the handler the controller registered, as the service would to ask for a restart.
    service.handlers.restartForUpdate();
    EXPECT_EQ(relaunches, 1);
}

TEST_F(StatusAppControllerTest, WithoutATrayTheWindowOpensAtStart) {
    // With no system tray the item stays hidden and the window opens at start.
    trayAvailable = false;
    auto app = startedController();
    EXPECT_FALSE(app->statusItemController()->isShown());
    ASSERT_TRUE(app->statusController());
    EXPECT_TRUE(app->statusController()->window()->isVisible());
}

TEST_F(StatusAppControllerTest, TheWindowReopensAtLaunchWhenItWasOpenAtTheLastQuit) {
    {
        auto app = startedController();
        // On an ordinary launch the window does not exist until asked for.
        EXPECT_FALSE(app->statusController());
        app->showStatusWindow();
        // Quitting with the window open records that state for the next launch.
        app->applicationWillTerminate();
    }
    auto app = startedController();
    ASSERT_TRUE(app->statusController());
    EXPECT_TRUE(app->statusController()->window()->isVisible());
}

TEST_F(StatusAppControllerTest, TheStartRequestShowsTheWindowAndStartsABackupUnlessOneRuns) {
    service.present = true;
    auto app = startedController();
    app->startBackupWithWindow();
    EXPECT_TRUE(app->statusController()->window()->isVisible());
    EXPECT_EQ(service.starts, 1);
    // Once a backup runs, the start request only shows the window and starts nothing.
    service.status = uploadingStatus(1, 1, 0, 0);
    service.send(QVRBackupStartedNotification);
    app->startBackupWithWindow();
    EXPECT_EQ(service.starts, 1);
}

TEST_F(StatusAppControllerTest, TheOtherProgramsAreLaunchedFromBesideThisOne) {
    auto app = startedController();
    // The restore program is looked for beside this one, in root; while it is absent nothing is
    // launched.
    app->showRestoreWindow();
    EXPECT_TRUE(launched.empty()) << "a missing program is not started";
    const std::string restore = root.path() + "/tavi-restore";
    writeFile(restore, "#!/bin/sh\n");
    // owner_all makes the script executable, so it counts as present.
    std::filesystem::permissions(restore, std::filesystem::perms::owner_all);
    app->showRestoreWindow();
    EXPECT_EQ(launched, std::vector<std::string>{restore});
}

TEST_F(StatusAppControllerTest, UninstallWithoutPkexecSaysWhyAndNamesTheCommand) {
    const std::string uninstaller = root.path() + "/tavi-uninstall";
    writeFile(uninstaller, "#!/bin/sh\n");
    std::filesystem::permissions(uninstaller, std::filesystem::perms::owner_all);
    auto app = startedController();
    // With no pkexec beside the program the uninstaller is not started; an alert names the removal
    // command instead.
    app->uninstall();
    EXPECT_TRUE(launched.empty()) << "it could only fail where nobody sees it";
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Tavi cannot uninstall itself here");
    EXPECT_NE(alerts.shown[0].text.find("/usr/bin/dpkg --remove tavi"), std::string::npos);

    writeFile(root.path() + "/pkexec", "#!/bin/sh\n");
    std::filesystem::permissions(root.path() + "/pkexec", std::filesystem::perms::owner_all);
    app->uninstall();
    // With pkexec present the uninstaller goes through ran, the runner that waits, and not through
    // launched.
    EXPECT_EQ(ran, std::vector<std::string>{uninstaller});
    EXPECT_TRUE(launched.empty());
    // Waits for the uninstaller's exit status to be reported back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return statuses.size() == 1; }, kPatienceMs));
    EXPECT_EQ(alerts.shown.size(), 1u) << "it ended with status 0";
    // Status 0 means removed, so the application quits once.
    EXPECT_EQ(quits, 1);
}

// The uninstaller is a child the program waits for, run by the program's own runner: pkexec
// serves no program whose parent is gone, and how it ended is shown and logged. Each case: what
// the stand-in for tavi-uninstall ends with (as pkexec does: 126 the prompt dismissed, 127 no
// agent to ask or a refusal). Only a removal quits the application.
TEST_F(StatusAppControllerTest, UninstallWaitsForTheUninstallerAndNamesTheCommandWhenItFails) {
    const std::string uninstaller = root.path() + "/tavi-uninstall";
    const std::string parent = root.path() + "/parent";
    writeFile(root.path() + "/pkexec", "#!/bin/sh\n");
    std::filesystem::permissions(root.path() + "/pkexec", std::filesystem::perms::owner_all);
    // One ending of the uninstaller: its exit status, the line it must log, and the alert text if
    // any.
    struct Case {
        int status;
        const char* logLine;
        const char* alertText;  // nullptr: no alert
    };
    const Case cases[] = {
        {0, "Tavi was uninstalled", nullptr},
        {126, "Uninstall was not authorized", nullptr},
        {127,
         "The uninstaller did not run: pkexec could not ask for an administrator's password, or "
         "refused (127)",
         "pkexec could not ask for an administrator's password, or refused."},
        {1, "The uninstaller ended with status 1", "The uninstaller ended with status 1."},
    };
    auto app = startedController();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The script writes its parent's pid to the file and exits with the case's status.
        writeFile(uninstaller, "#!/bin/sh\necho $PPID >" + parent + "\nexit " +
                                   std::to_string(c.status) + "\n");
        std::filesystem::permissions(uninstaller, std::filesystem::perms::owner_all);
        alerts.shown.clear();
        statuses.clear();
        const int quitsBefore = quits;
        // Collects what the controller writes to stderr during this case.
        StderrCapture log(root.path() + "/stderr");
        app->uninstall();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !statuses.empty(); }, kPatienceMs));
        EXPECT_EQ(statuses, std::vector<int>{c.status});
        // The uninstaller's parent is this test process, so it ran as a child that the program
        // waits for.
        EXPECT_EQ(readFile(parent), std::to_string(getpid()) + "\n");
        EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
        // No case may log a launch failure.
        EXPECT_EQ(log.text().find("Failed to launch"), std::string::npos) << log.text();
        // Only status 0 quits the application.
        EXPECT_EQ(quits - quitsBefore, c.status == 0 ? 1 : 0);
        if (!c.alertText) {
            EXPECT_TRUE(alerts.shown.empty());
            continue;
        }
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].title, "Tavi was not uninstalled");
        // The alert carries the failure's own text and the manual removal command.
        EXPECT_NE(alerts.shown[0].text.find(c.alertText), std::string::npos) << alerts.shown[0].text;
        EXPECT_NE(alerts.shown[0].text.find("/usr/bin/dpkg --remove tavi"), std::string::npos);
    }
}

}  // namespace
}  // namespace tavi
