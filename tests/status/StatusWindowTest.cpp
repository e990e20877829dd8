/*
 * Drives the status window against the fixture's fake service and its manual clock, with no real
 * bus or timers. Each test sets the fake's fields (present, refuses, status), opens the window,
 * then sends notifications or advances `calls` and reads back the window's tab, height, position,
 * labels and buttons. `startBackup` puts a status in place before the started notification, so the
 * window can read it while handling that notification. Between notifications the window only sees
 * a changed status once the clock is advanced past a refresh.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "foundation/StringAdditions.h"
#include "status/StatusTestSupport.h"
#include "status/StatusWindowController.h"
#include "support/HostileNames.h"
#include "widgets/KXClickableURLTextField.h"

namespace tavi {
namespace {

// Combines gtest with StatusAppFixture, which supplies `service`, `calls` and `alerts`, the fake
// parts every test here drives and reads.
class StatusWindowTest : public testing::Test, public StatusAppFixture {
  protected:
    // The returned reference points into `app`, so it stays valid only while `app` holds this
    // controller.
    StatusWindowController& openWindow() {
        app = startedController();
        app->showStatusWindow();
        return *app->statusController();
    }
    // The status is set before the notification because the window reads it right away: the test
    // below checks the loading text with no clock advance in between.
    void startBackup(const BackupStatus& status) {
        service.status = status;
        service.send(QVRBackupStartedNotification);
    }

    // Kept in the fixture so the controller, and with it the window that `openWindow` hands out,
    // outlives the test body.
    std::unique_ptr<StatusAppController> app;
};

TEST_F(StatusWindowTest, TheTabsChangeTheHeightAndKeepTheTopEdge) {
    service.present = true;
    StatusWindowController& window = openWindow();
    EXPECT_EQ(window.selectedTab(), StatusWindowController::kFilesBackedUpTab);
    EXPECT_EQ(window.window()->height(), StatusWindowController::kFilesBackedUpHeight);
    // A known position, so each resize on a tab change can be checked to keep the top-left corner
    // in place.
    window.window()->move(100, 150);
    const QPoint topLeft = window.window()->pos();

    BackupStatus loading;
    loading.status = BackupStatus::kLoadingConfiguration;
    startBackup(loading);
    EXPECT_EQ(window.selectedTab(), StatusWindowController::kBackingUpTab);
    EXPECT_EQ(window.window()->height(), StatusWindowController::kBackingUpHeight);
    EXPECT_EQ(window.window()->pos(), topLeft);
    EXPECT_EQ(window.backupStatusTextField()->text(), "Loading configuration...");
    EXPECT_EQ(window.sendingPercentageTextField()->text(), "0%");
    EXPECT_EQ(window.cancelBackupButton()->text(), "Stop Backup");

    service.status.reset();
    // Advancing past both refresh periods lets the application and the window each read the
    // now-empty status; finding none, the window treats the backup as over and stops its refresh
    // timer.
    calls.advance(StatusAppController::kRefreshSeconds + StatusWindowController::kRefreshBackupSeconds);
    EXPECT_EQ(window.selectedTab(), StatusWindowController::kFilesBackedUpTab)
        << "no status: the backup is over";
    EXPECT_EQ(window.window()->height(), StatusWindowController::kFilesBackedUpHeight);
    EXPECT_EQ(window.window()->pos(), topLeft);
    EXPECT_FALSE(window.refreshBackupTimerRunning());
}

TEST_F(StatusWindowTest, TheUploadIsShownEveryHalfSecond) {
    service.present = true;
    StatusWindowController& window = openWindow();
    BackupStatus status = uploadingStatus(2, 1000, 250, 10);
    status.totalBytesPrepared = 500;
    status.currentPrepareFile = "/home/ann/a.txt";
    status.sendStatus = BackupStatus::kSendingFiles;
    status.currentSendFile = "/home/ann/b.txt";
    status.sendBytesPerSecond = -5;
    startBackup(status);
    // Only a clock advance runs the window's refresh; before it, the fields still show what the
    // started notification left.
    calls.advance(1);
    EXPECT_EQ(window.backupStatusTextField()->text(), "Uploading 2 files (1000 B)");
    EXPECT_EQ(window.preparingTextField()->text(), "Preparing a.txt...");
    EXPECT_EQ(window.preparingPercentageTextField()->text(), "50.0%");
    EXPECT_EQ(window.sendingTextField()->text(), "Sending b.txt...");
    EXPECT_EQ(window.sendingPercentageTextField()->text(), "25.0%");
    // Compares the bar with its own maximum: a quarter done holds whatever scale the bar uses.
    EXPECT_EQ(window.sendingProgressIndicator()->value() * 4, window.sendingProgressIndicator()->maximum());
    // A bitrate of -5 must read as the preparing line's rate does, which the message gives as 0.
    EXPECT_EQ(window.sendingBitrateTextField()->text(), window.preparingBitrateTextField()->text())
        << "a negative rate shows as 0";
    EXPECT_EQ(window.backupTimeRemainingTextField()->text(), "Time to finish: about 1 minute, 15 seconds");

    // The status is edited in place; only the next refresh shows it, and the time line gives way
    // to the finishing text.
    service.status->status = BackupStatus::kFinishing;
    calls.advance(1);
    EXPECT_EQ(window.backupStatusTextField()->text(),
              QString::fromStdString(service.status->statusString()));
    EXPECT_EQ(window.backupTimeRemainingTextField()->text(), "Finishing...");
}

// A file's name is data: every label of the window is plain text, and the lines that name a
// file show it whole on one line, with its control characters as escapes.
TEST_F(StatusWindowTest, NamesAreShownAsPlainTextWithTheirControlCharactersEscaped) {
    service.present = true;
    StatusWindowController& window = openWindow();
    BackupStatus status = uploadingStatus(1, 1000, 0, 10);
    status.sendStatus = BackupStatus::kSendingFiles;
    startBackup(status);
    // Every QLabel found in the window, not only the fields this test reads through accessors.
    for (const QLabel* label : window.window()->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
    for (const HostileName& hostile : hostileNames()) {
        SCOPED_TRACE(hostile.what);
        service.status->currentPrepareFile = "/home/ann/" + hostile.name;
        service.status->currentSendFile = "/home/ann/" + hostile.name;
        // Each name goes into the shared status, and one tick of the clock lets the refresh read
        // it; the expected text is built from the bare name, so the folder part of the path is not
        // shown.
        calls.advance(1);
        const QString shown =
            QString::fromStdString(stringForShowingName(hostile.name));
        EXPECT_EQ(window.preparingTextField()->text(), "Preparing " + shown + "...");
        EXPECT_EQ(window.sendingTextField()->text(), "Sending " + shown + "...");
        // Also checked on its own, since the expected string would otherwise share any control
        // character the shown one kept.
        EXPECT_EQ(firstControlCharacter(window.sendingTextField()->text().toStdString()),
                  std::string::npos);
    }
}

TEST_F(StatusWindowTest, StopReadsStoppingUntilTheNextBackup) {
    service.present = true;
    StatusWindowController& window = openWindow();
    startBackup(uploadingStatus(1, 10, 0, 0));
    // One click sends exactly one cancel and leaves the button disabled, reading Stopping...,
    // until a new backup starts.
    window.cancelBackupButton()->click();
    EXPECT_EQ(service.cancels, 1);
    EXPECT_EQ(window.cancelBackupButton()->text(), "Stopping...");
    EXPECT_FALSE(window.cancelBackupButton()->isEnabled());
    // An installing-update notification changes the status line and stops the backup refresh
    // timer.
    service.send(QVRBackupInstallingUpdateNotification);
    EXPECT_EQ(window.backupStatusTextField()->text(), "Installing update...");
    EXPECT_FALSE(window.refreshBackupTimerRunning());
    startBackup(uploadingStatus(1, 10, 0, 0));
    EXPECT_EQ(window.cancelBackupButton()->text(), "Stop Backup");
    EXPECT_TRUE(window.cancelBackupButton()->isEnabled());
}

TEST_F(StatusWindowTest, TheSummaryRefreshesAtTheApplicationsTick) {
    // The format is static, shared by every test, so it is set back to empty at the end of this
    // one.
    HistoryEntry::setErrorInformationFormat("https://errors.example.invalid/error/%@");
    addRun(1, 10);
    service.present = true;
    StatusWindowController& window = openWindow();
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), "No successful backups yet.");
    EXPECT_EQ(window.backedUpStatus3TextField()->plainText(),
              "Backup size exceeds quota");
    addRun(0, 0);
    // `backupFinished` rereads the history, but the header only changes at the next poll tick of
    // the application.
    app->backupFinished();  // the history is read again
    calls.advance(StatusAppController::kPollSeconds);
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), "Your files are backed up.");
    HistoryEntry::setErrorInformationFormat("");
}

// A user outside group tavi: the bus refuses the service's methods. The window says why Start
// Backup does nothing, until a connection is no longer refused.
TEST_F(StatusWindowTest, AServiceThatRefusesThisUserIsExplainedInTheWindow) {
    service.present = true;
    service.refuses = true;
    StatusWindowController& window = openWindow();
    EXPECT_TRUE(app->serviceRefusesThisUser());
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), "Tavi cannot reach the backup service.");
    EXPECT_NE(window.backedUpStatus3TextField()->plainText().toStdString().find("group \"tavi\""),
              std::string::npos);

    const int connects = service.connects;
    // Ten seconds of ticks make no new connection: a refused connection is retried only by a
    // click.
    calls.advance(10);
    EXPECT_EQ(service.connects, connects) << "a refusal is not retried by the timer";
    window.clickStartButton();
    // The click tries to connect once more, and, still refused, starts nothing and shows no alert;
    // the window's text stays as the explanation.
    EXPECT_EQ(service.connects, connects + 1);
    EXPECT_EQ(service.starts, 0);
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), "Tavi cannot reach the backup service.");
    EXPECT_TRUE(alerts.shown.empty()) << "the window says why; the service runs";

    service.refuses = false;
    // With the refusal lifted, the same click connects and starts a backup.
    window.clickStartButton();
    EXPECT_EQ(service.starts, 1);
    EXPECT_FALSE(app->serviceRefusesThisUser());
    EXPECT_EQ(window.backedUpHeaderTextField()->text(), "No backups yet.");
}

}  // namespace
}  // namespace tavi
