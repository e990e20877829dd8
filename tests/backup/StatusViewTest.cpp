#include <gtest/gtest.h>

#include <algorithm>

#include "backup/StatusView.h"
#include "foundation/StringAdditions.h"
#include "support/HostileNames.h"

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

// A name is shown, never obeyed: on a terminal the only codes are the view's own and the lines
// stay as many, and a reader that is no terminal gets no control character at all.
TEST(StatusViewTest, NamesAreShownWithTheirControlCharactersEscaped) {
    auto transferring = [](const std::string& name) {
        BackupStatus status;
        status.status = BackupStatus::kBackingUp;
        status.currentPrepareFile = "/home/ann/" + name;
        status.currentSendFile = "/home/ann/" + name;
        return status;
    };
    auto withoutOwnCodes = [](std::string text) {
        for (const std::string& code : {E + "8", K}) {
            for (size_t at = text.find(code); at != std::string::npos; at = text.find(code, at)) {
                text.erase(at, code.size());
            }
        }
        return text;
    };
    const std::string plainName = StatusView::refresh(transferring("plain.txt"));
    for (const HostileName& hostile : hostileNames()) {
        SCOPED_TRACE(hostile.what);
        const std::string shown = stringForShowingName(hostile.name);
        const std::string plain = StatusView::plain(transferring(hostile.name));
        EXPECT_NE(plain.find("\nPreparing (0.0 B/s): " + shown + "\n"), std::string::npos) << plain;
        EXPECT_NE(plain.find("\n Sending   (0.0 B/s): " + shown + "\n"), std::string::npos)
            << plain;
        EXPECT_EQ(firstControlCharacter(plain), std::string::npos) << plain;

        const std::string terminal = StatusView::refresh(transferring(hostile.name));
        EXPECT_EQ(firstControlCharacter(withoutOwnCodes(terminal)), std::string::npos) << terminal;
        EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'),
                  std::count(plainName.begin(), plainName.end(), '\n'));
    }
    expectEachNameShownApart("plain status", [&](const std::string& name) {
        return StatusView::plain(transferring(name));
    });
    expectEachNameShownApart("status on a terminal", [&](const std::string& name) {
        return StatusView::refresh(transferring(name));
    });
    EXPECT_NE(StatusView::plain(transferring("\x1b]0;owned\x07title"))
                  .find(": \\x1B]0;owned\\x07title\n"),
              std::string::npos);
}

}  // namespace
}  // namespace tavi
