#include "backup/StatusView.h"

#include <gtest/gtest.h>

namespace tavi {
namespace {

const std::string E = "\x1b";
const std::string K = E + "[K";

TEST(StatusViewTest, ThePreludeReservesEightLinesAndSavesTheirTop) {
    EXPECT_EQ(StatusView::prelude(), "\n\n\n\n\n\n\n\n" + E + "[8A" + E + "7");
}

TEST(StatusViewTest, EachRefreshRedrawsTheSnapshotFromTheSavedPositionOrWritesPlainLines) {
    BackupStatus scanning;
    scanning.status = BackupStatus::kScanning;

    BackupStatus sending;
    sending.status = BackupStatus::kBackingUp;
    sending.currentPrepareFile = "/home/ann/Pictures/cat.jpg";
    sending.totalBytesPrepared = 250;
    sending.totalBytesToPrepare = 1000;
    sending.prepareBytesPerSecond = 2500;
    sending.totalBytesSent = 7;
    sending.totalBytesToSend = 1333;

    BackupStatus justStarted;
    justStarted.status = BackupStatus::kBackingUp;

    struct Case {
        const char* label;
        std::optional<BackupStatus> status;
        std::string text;
        // For a reader that is no terminal: no codes, no blank lines at the end.
        std::string plain;
    };
    const std::vector<Case> cases{
        {"between runs", std::nullopt,
         E + "8No Backup" + K + "\n" + K + "\n" + K + "\n" + K + "\n" + K + "\n" + K + "\n" + K +
             "\n",
         "No Backup\n"},
        {"scanning", scanning,
         E + "8Status: Scanning for files..." + K + "\n" + K + "\n" + K + "\n" + K + "\n" + K +
             "\n" + K + "\n" + K,
         "Status: Scanning for files...\n"},
        {"backing up", sending,
         E + "8Status: Backing up files..." + K + "\n\nPreparing (2.5 KB/s): cat.jpg" + K +
             "\n   25.0% 250 of 1000" + K + "\n\n Sending   (0.0 B/s): " + K +
             "\n    0.5% 7 of 1333" + K + "\n\n",
         "Status: Backing up files...\n\nPreparing (2.5 KB/s): cat.jpg\n   25.0% 250 of 1000\n\n"
         " Sending   (0.0 B/s): \n    0.5% 7 of 1333\n"},
        {"no totals yet", justStarted,
         E + "8Status: Backing up files..." + K + "\n\nPreparing (0.0 B/s): " + K +
             "\n    0.0% 0 of 0" + K + "\n\n Sending   (0.0 B/s): " + K + "\n    0.0% 0 of 0" +
             K + "\n\n",
         "Status: Backing up files...\n\nPreparing (0.0 B/s): \n    0.0% 0 of 0\n\n"
         " Sending   (0.0 B/s): \n    0.0% 0 of 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(StatusView::refresh(c.status), c.text);
        EXPECT_EQ(StatusView::plain(c.status), c.plain);
    }
}

}  // namespace
}  // namespace tavi
