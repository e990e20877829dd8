/*
 * Drives the backup history window against a history database kept in a temporary folder. Each run
 * is recorded through the same backup notifications a live backup posts, and then its end date is
 * overwritten so a test can choose the order of runs. The controller opened afterwards reads that
 * database into a runs table, a files table for the selected run, and a status field. The status
 * field's update goes through the fake delayed-call queue, so the tests fire it by hand.
 */
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QTableView>
#include <QTest>
#include <thread>

#include "model/BackupNotifications.h"
#include "support/ScopedTimeZone.h"
#include "widgets/HistoryWindowController.h"
#include "widgets/KXClickableURLTextField.h"
#include "widgets/WidgetTestSupport.h"

namespace tavi {
namespace {

class HistoryWindowTest : public testing::Test {
  protected:
    HistoryWindowTest()
        : settings_(QString::fromStdString(folder_ / "settings.ini"), QSettings::IniFormat) {
        // The error link format is process-wide, so the destructor empties it again for the tests
        // that follow.
        HistoryEntry::setErrorInformationFormat("http://errors.example.invalid/error/%@?os=linux");
    }
    ~HistoryWindowTest() override { HistoryEntry::setErrorInformationFormat(""); }

    // Each call opens a fresh handle on the same file, so addRun and the controller each get their
    // own.
    std::unique_ptr<HistoryStore> store() { return HistoryStore::open(folder_ / "history.db"); }

    // Records a run that handled one sent file, ended at endDate with the given result.
    void addRun(int64_t endDate, int result, const std::string& file) {
        auto history = store();
        HistoryEntry entry;
        entry.startObservingCurrentBackup();
        // The first two fields read back below as 3 files and 3000 bytes ("3" and "2.9 KB").
        postBuildBackupSetFinished({3, 3000, 0, 0, 0});
        auto record = std::make_shared<PreparedFile>();
        record->filename = file;
        record->patchInfo = PatchInfo::patchInfoWithHashString(
            0, 77, 0, 1500, -1, 1500, 0, "00112233445566778899aabbccddeeff01234567");
        postRecordNotification(QVRBackupPrepareFileStartedNotification, record);
        // These durations are set on the shared record after the start notification, yet they
        // reach the stored row: 1.5 s shows as "0:00:01" and 65 s as "0:01:05".
        record->prepareDuration = 1.5;
        record->sendDuration = 65.0;
        QVRError error = QVRError::errorForCode(result);
        // A result of 0 records success with no error; any other code is stored as that error.
        entry.stopObservingCurrentBackupWithError(result ? &error : nullptr, history.get());
        // Forcing end_date on the newest id lets a test insert runs out of date order.
        history->db().executeUpdate(
            "UPDATE backups SET end_date = ? WHERE id = (SELECT max(id) FROM backups)", {endDate});
    }

    std::unique_ptr<HistoryWindowController> open() {
        // The fake delayed calls catch the status update the controller schedules, instead of
        // running it.
        return std::make_unique<HistoryWindowController>(store(), &delayedCalls_, &settings_);
    }

    TemporaryFolder folder_;
    QSettings settings_;
    FakeDelayedCalls delayedCalls_;
};

TEST_F(HistoryWindowTest, AnEmptyHistoryShowsEmptyTables) {
    auto controller = open();
    EXPECT_EQ(controller->backupsModel().rowCount(), 0);
    EXPECT_EQ(controller->filesModel().rowCount(), 0);
    EXPECT_EQ(controller->backupStatusTextField()->plainText(), "");
    controller->showWindow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    EXPECT_EQ(controller->window()->windowTitle(), "Backup History");
}

TEST_F(HistoryWindowTest, RunsNewestFirstWithTheirTextsAndTheFilesOfTheSelectedRun) {
    ScopedTimeZone zone("UTC");
    ScopedLocale locale("de_DE");
    addRun(1000000, 0, "/home/ann/old.txt");
    // This run is inserted second but has the latest end date, so it must come out as row 0.
    addRun(3000000, 10, "/home/ann/newest.txt");
    addRun(2000000, 0, "/home/ann/middle.txt");
    auto controller = open();
    ColumnTableModel& runs = controller->backupsModel();
    ASSERT_EQ(runs.rowCount(), 3);
    // Results read as words, dates as the user's locale writes them.
    EXPECT_EQ(runs.text(0, "result"), "Backup size exceeds quota");
    EXPECT_EQ(runs.text(1, "result"), "Success");
    // 3000000 s is 34 days plus 62400 s past the epoch, which is 4 February 1970 at 17:20 UTC,
    // written in the German short form.
    EXPECT_EQ(runs.text(0, "endDate"), "04.02.70 17:20");
    // 3000 bytes / 1024 ≈ 2.93 gives "2.9 KB"; the 1500 sent bytes give 1.46, shown as "1.5 KB".
    EXPECT_EQ(runs.text(0, "size"), "2.9 KB");
    EXPECT_EQ(runs.text(0, "sizeTransferred"), "1.5 KB");
    EXPECT_EQ(runs.text(0, "files"), "3");

    ColumnTableModel& files = controller->filesModel();
    ASSERT_EQ(files.rowCount(), 1);
    EXPECT_EQ(files.text(0, "filename"), "newest.txt");
    EXPECT_EQ(files.text(0, "encodingTime"), "0:00:01");
    EXPECT_EQ(files.text(0, "transferTime"), "0:01:05");

    // A failed run's status links to its explanation; a click shows the new run's status 0.5 s
    // later.
    KXClickableURLTextField* status = controller->backupStatusTextField();
    EXPECT_EQ(status->plainText(), "Backup size exceeds quota");
    // Giving the field a size lays its text out, so a point in the middle of the first line hits
    // the link.
    status->resize(400, 30);
    // The link is the format with its placeholder replaced by the error's name.
    EXPECT_EQ(status->urlAtPoint(QPoint(5, status->fontMetrics().height() / 2)),
              QUrl("http://errors.example.invalid/error/AccountError3?os=linux"));
    QTableView* table = controller->backupsTableView();
    // Row 2 is the oldest run; selecting it swaps the files table at once but leaves the status to
    // the delayed call.
    table->setCurrentIndex(runs.index(2, 0));
    controller->clickBackupsTableView();
    EXPECT_EQ(files.text(0, "filename"), "old.txt");
    ASSERT_EQ(delayedCalls_.pending.size(), 1u);
    EXPECT_EQ(delayedCalls_.pending.begin()->second.seconds, 0.5);
    delayedCalls_.fireAll();
    EXPECT_EQ(status->plainText(), "Success");
}

// A name holding a line feed shows whole on its row, the line feed as "\n".
TEST_F(HistoryWindowTest, ANameHoldingALineFeedShowsWholeOnItsRow) {
    addRun(1000000, 0, "/home/ann/a\nb/two\nlines.txt");
    auto controller = open();
    ColumnTableModel& files = controller->filesModel();
    ASSERT_EQ(files.rowCount(), 1);
    // Only the last path component is shown, with each line feed written as a backslash and n.
    EXPECT_EQ(files.text(0, "filename"), "two\\nlines.txt");
    EXPECT_EQ(files.text(0, "location"), "/home/ann/a\\nb/two\\nlines.txt");
}

TEST_F(HistoryWindowTest, AFinishedBackupReloadsWithTheNewRunOnTop) {
    addRun(1000000, 0, "/home/ann/first.txt");
    auto controller = open();
    ASSERT_EQ(controller->backupsModel().rowCount(), 1);
    addRun(2000000, 10, "/home/ann/second.txt");
    // Posted on another thread; the window reloads on the main thread.
    std::thread([] { postBackupFinished(nullptr, nullptr); }).join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller->backupsModel().rowCount() == 2; }, 20000));
    EXPECT_EQ(controller->backupsModel().text(0, "result"), "Backup size exceeds quota");
    EXPECT_EQ(controller->filesModel().text(0, "filename"), "second.txt");
    // The reload also schedules one status update, which fireAll then runs.
    EXPECT_EQ(delayedCalls_.pending.size(), 1u);
    delayedCalls_.fireAll();
    EXPECT_EQ(controller->backupStatusTextField()->plainText(), "Backup size exceeds quota");
}

}  // namespace
}  // namespace tavi
