// The status window over the installed TaviBackup on a private system bus, backing up to
// tavi-testserver: the tabs follow the notifications the service sends to its clients, the
// file names come from the status it hands out.

#include <gtest/gtest.h>

#include <signal.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QSettings>
#include <QTest>
#include <set>

#include "e2e/InstalledServiceFixture.h"
#include "foundation/StringAdditions.h"
#include "status/StatusAppContext.h"
#include "status/StatusAppController.h"
#include "status/StatusTestSupport.h"
#include "status/StatusTexts.h"
#include "status/StatusWindowController.h"
#include "support/HostileNames.h"
#include "widgets/KXClickableURLTextField.h"
#include "widgets/QtDelayedCalls.h"

namespace tavi::test {
namespace {

constexpr int kRunMs = 240000;

class StatusWindowServiceTest : public InstalledServiceFixture {
  protected:
    // The program's context with the alerts recorded, no desktop notifications and no tray
    // (so the window opens at the start).
    StatusAppContext context() {
        StatusAppContext context = StatusAppContext::standard(calls_, settings_);
        context.alerts = &alerts_;
        context.postUserNotification = nullptr;
        context.systemTrayAvailable = [] { return false; };
        return context;
    }

    // After a first backup, the application started with its window open on it.
    StatusWindowController* startAfterABackup(StatusAppController& app) {
        write("notes.txt", "hello, world\n");
        EXPECT_EQ(backup()->result(), 0) << service_->log();
        app.start();
        StatusWindowController* window = app.statusController();
        if (window) {
            EXPECT_EQ(window->backedUpHeaderTextField()->text(), "Your files are backed up.");
        }
        return window;
    }

    QtDelayedCalls calls_;
    RecordingAlerts alerts_;
    QSettings settings_{QString::fromStdString(root_ / "status.ini"), QSettings::IniFormat};
};

TEST_F(StatusWindowServiceTest, FollowsARunAndNamesTheFileBeingSent) {
    write("notes.txt", "hello, world\n");
    write("sub/big.bin", randomBytes(1024 * 1024, 7));
    // Slow acknowledgements keep the upload going while the window is read.
    server_->setFaults("ack-delay=500\n");

    StatusAppController app(context());
    app.start();
    StatusWindowController* window = app.statusController();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->backedUpHeaderTextField()->text(), "No backups yet.");

    window->clickStartButton();
    // Until the name shows, or the run has ended without showing it.
    bool started = false;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            started = started || app.inBackup();
            return window->sendingTextField()->text() == "Sending big.bin..." ||
                   (started && !app.inBackup());
        },
        kRunMs));
    EXPECT_EQ(window->sendingTextField()->text(), "Sending big.bin...") << service_->log();
    EXPECT_EQ(window->selectedTab(), StatusWindowController::kBackingUpTab);
    EXPECT_EQ(window->backupStatusTextField()->text(), "Uploading 2 files (1.0 MB)");
    server_->setFaults("");

    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return window->selectedTab() == StatusWindowController::kFilesBackedUpTab; },
        kRunMs))
        << service_->log();
    EXPECT_FALSE(app.inBackup());
    EXPECT_EQ(window->backedUpHeaderTextField()->text(), "Your files are backed up.");
    EXPECT_EQ(window->backedUpStatus3TextField()->plainText().toStdString(),
              "2 out of 2 files are up to date\n2 files updated during last backup\n"
              "1.0 MB of storage space used");
}

// A service killed with SIGKILL, as a crash leaves it: the window stops saying the files are
// backed up and Start Backup says how the service is started, until a new one answers.
TEST_F(StatusWindowServiceTest, AKilledServiceIsShownAsNotRunningUntilOneAnswersAgain) {
    StatusAppController app(context());
    StatusWindowController* window = startAfterABackup(app);
    ASSERT_TRUE(window);

    service_->kill();
    auto header = [&] { return window->backedUpHeaderTextField()->text(); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return header() == StatusTexts::kServiceNotRunning; }, kRunMs));
    window->clickStartButton();
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].title, StatusTexts::kServiceNotRunning);

    startService();
    EXPECT_TRUE(QTest::qWaitFor([&] { return header() == "Your files are backed up."; }, kRunMs));
    EXPECT_TRUE(app.connected());
    EXPECT_EQ(alerts_.shown.size(), 1u);
}

// A service stopped with SIGSTOP (as a deadlock leaves it) keeps its name on the bus and
// answers nothing: within 15 s the window says so; Start Backup returns at once, before any
// answer, and says so when its call times out; after SIGCONT the usual text returns.
TEST_F(StatusWindowServiceTest, AStoppedServiceIsShownAsNotAnsweringUntilItGoesOn) {
    StatusAppController app(context());
    StatusWindowController* window = startAfterABackup(app);
    ASSERT_TRUE(window);
    auto header = [&] { return window->backedUpHeaderTextField()->text(); };

    const pid_t pid = service_->pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // The fixture's stop must find it running, whatever fails below.
    struct GoOnAtTheEnd {
        pid_t pid;
        ~GoOnAtTheEnd() { ::kill(pid, SIGCONT); }
    } goOn{pid};
    QElapsedTimer stopped;
    stopped.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return header() == StatusTexts::kServiceNotAnswering; }, 15000))
        << "after " << stopped.elapsed() << " ms";

    window->clickStartButton();
    EXPECT_TRUE(alerts_.shown.empty()) << "the click waited for the service";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alerts_.shown.empty(); }, kRunMs));
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].title, StatusTexts::kServiceNotAnswering);

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return header() == "Your files are backed up."; }, kRunMs))
        << header().toStdString();
    EXPECT_TRUE(app.connected());
}

// Names chosen to turn the window against its user reach it as the service hands them out:
// each shows on the sending line, in a plain-text label, whole and with its control characters
// as escapes.
TEST_F(StatusWindowServiceTest, HostileNamesShowAsPlainTextWhileTheyAreSent) {
    uint32_t seed = 0;
    // About two seconds each at the bandwidth cap, while the window reads the status twice a
    // second.
    for (const HostileName& hostile : hostileNames()) {
        write(hostile.name, randomBytes(256 * 1024, ++seed));
    }
    StatusAppController app(context());
    app.start();
    StatusWindowController* window = app.statusController();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->sendingTextField()->textFormat(), Qt::PlainText);

    window->clickStartButton();
    std::set<std::string> lines;
    bool started = false;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            started = started || app.inBackup();
            lines.insert(window->sendingTextField()->text().toStdString());
            return started && !app.inBackup();
        },
        kRunMs))
        << service_->log();
    for (const HostileName& hostile : hostileNames()) {
        SCOPED_TRACE(hostile.what);
        // Every byte of the name crosses the bus, so it shows as no other name does.
        const std::string shown = stringForShowingName(hostile.name);
        EXPECT_EQ(lines.count("Sending " + shown + "..."), 1u) << ::testing::PrintToString(lines);
    }
    for (const std::string& line : lines) {
        EXPECT_EQ(firstControlCharacter(line), std::string::npos) << ::testing::PrintToString(line);
        EXPECT_EQ(line.find('\n'), std::string::npos) << ::testing::PrintToString(line);
    }
}

}  // namespace
}  // namespace tavi::test
