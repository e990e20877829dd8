/*
 * Tests StatusView's two renderings of a backup status and the watch problem. refresh builds a
 * terminal frame: it restores the cursor to the top that the prelude saved (ESC 8) and ends each
 * row by clearing the rest of it (ESC [K), so the next frame overwrites the last one in place.
 * plain gives the same text with no codes and no trailing blank rows. The cases cover idle,
 * scanning and backing up, with and without a problem, a reason too long for its three 80-byte
 * rows, and names holding control characters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "backup/StatusView.h"
#include "foundation/StringAdditions.h"
#include "support/HostileNames.h"

namespace tavi {
namespace {

// E is the escape byte; K is the ANSI erase-to-end-of-line sequence.
const std::string E = "\x1b";
const std::string K = E + "[K";

// Rows that only clear what an earlier frame left there.
std::string blank(int rows) {
    std::string text;
    for (int row = 0; row < rows; ++row) text += K + "\n";
    return text;
}

TEST(StatusViewTest, ThePreludeReservesTenLinesAndSavesTheirTop) {
    // Ten newlines reserve the rows, ESC [10A moves back up ten, and ESC 7 saves that spot for
    // each refresh's ESC 8.
    EXPECT_EQ(StatusView::prelude(), std::string(10, '\n') + E + "[10A" + E + "7");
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

    // The second line, while the service does not watch; a line break in the reason is shown.
    // On a terminal it takes three rows of 80 bytes.
    const std::string problem = "Could not open the file-system event device: no\nwatch";
    // The reason's newline is shown as a backslash and n, so the reason stays on its own row.
    const std::string notWatching =
        "Not watching for changes, each backup looks at every file: Could not open the "
        "file-system event device: no\\nwatch";
    // notWatching is 113 bytes, so it fills one 80-byte row, a 33-byte row and an empty cleared
    // row: three rows, in place of blank(3).
    const std::string watchRows =
        notWatching.substr(0, 80) + K + "\n" + notWatching.substr(80) + K + "\n" + K + "\n";
    // With all counts zero, the rates show 0.0 B/s and the progress shows 0.0% 0 of 0, with no
    // file name.
    const std::string transfer = "Preparing (0.0 B/s): " + K + "\n    0.0% 0 of 0" + K +
                                 "\n\n Sending   (0.0 B/s): " + K + "\n    0.0% 0 of 0" + K +
                                 "\n\n";
    const std::string plainTransfer =
        "Preparing (0.0 B/s): \n    0.0% 0 of 0\n\n Sending   (0.0 B/s): \n    0.0% 0 of 0\n";

    struct Case {
        const char* label;
        std::optional<BackupStatus> status;
        std::string text;
        // For a reader that is no terminal: no codes, no blank lines at the end.
        std::string plain;
        std::string watchProblem;
    };
    // In "backing up", 2500 B/s shows as 2.5 KB/s, 250 of 1000 as 25.0% and 7 of 1333 as 0.5%, and
    // only the file's last path part appears. In plain output an empty line takes the watch line's
    // place while backing up with no problem.
    const std::vector<Case> cases{
        {"between runs", std::nullopt, E + "8No Backup" + K + "\n" + blank(3) + blank(5),
         "No Backup\n", ""},
        {"scanning", scanning,
         E + "8Status: Scanning for files..." + K + "\n" + blank(3) + blank(4) + K,
         "Status: Scanning for files...\n", ""},
        {"backing up", sending,
         E + "8Status: Backing up files..." + K + "\n" + blank(3) +
             "Preparing (2.5 KB/s): cat.jpg" + K + "\n   25.0% 250 of 1000" + K +
             "\n\n Sending   (0.0 B/s): " + K + "\n    0.5% 7 of 1333" + K + "\n\n",
         "Status: Backing up files...\n\nPreparing (2.5 KB/s): cat.jpg\n   25.0% 250 of 1000\n\n"
         " Sending   (0.0 B/s): \n    0.5% 7 of 1333\n", ""},
        {"no totals yet", justStarted,
         E + "8Status: Backing up files..." + K + "\n" + blank(3) + transfer,
         "Status: Backing up files...\n\n" + plainTransfer, ""},
        {"between runs, not watching", std::nullopt,
         E + "8No Backup" + K + "\n" + watchRows + blank(5), "No Backup\n" + notWatching + "\n",
         problem},
        {"scanning, not watching", scanning,
         E + "8Status: Scanning for files..." + K + "\n" + watchRows + blank(4) + K,
         "Status: Scanning for files...\n" + notWatching + "\n", problem},
        {"backing up, not watching", justStarted,
         E + "8Status: Backing up files..." + K + "\n" + watchRows + transfer,
         "Status: Backing up files...\n" + notWatching + "\n" + plainTransfer, problem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(StatusView::refresh(c.status, c.watchProblem), c.text);
        EXPECT_EQ(StatusView::plain(c.status, c.watchProblem), c.plain);
    }
}

// However long the reason, a terminal's frame keeps its rows, none wider than 80 bytes, and
// no character is cut in two; a reader that is no terminal gets it whole.
TEST(StatusViewTest, ALongReasonIsCutToTheTerminalsRows) {
    // Frame with no reason, whose newline count every frame with a reason must match.
    const std::string watching = StatusView::refresh(std::nullopt);
    const auto rows = std::count(watching.begin(), watching.end(), '\n');
    std::string accented = "x";  // puts a row's end inside a two-byte character
    for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
    // Both reasons are longer than the three 80-byte rows: 500 ASCII bytes and 601 bytes that are
    // mostly two-byte characters.
    for (const std::string& reason : {std::string(500, 'x'), accented}) {
        const std::string terminal = StatusView::refresh(std::nullopt, reason);
        EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'), rows);
        EXPECT_TRUE(isValidUTF8(terminal));
        std::istringstream lines(terminal);
        std::vector<std::string> watch;
        // Rows holding only K are blank filler and are skipped; K is stripped from the rest.
        for (std::string line; std::getline(lines, line);) {
            if (line.size() > K.size()) watch.push_back(line.substr(0, line.size() - K.size()));
        }
        ASSERT_EQ(watch.size(), 4u) << "the first line and three of the reason";
        // Row 0 is the status line, so only the three reason rows are held to 80 bytes.
        for (size_t row = 1; row < watch.size(); ++row) EXPECT_LE(watch[row].size(), 80u);
        EXPECT_TRUE(watch[3].ends_with("...")) << watch[3];
        EXPECT_NE(StatusView::plain(std::nullopt, reason).find(reason), std::string::npos);
    }
}

// A name is shown, never obeyed: on a terminal the only codes are the view's own and the lines
// stay as many, and a reader that is no terminal gets no control character at all.
TEST(StatusViewTest, NamesAreShownWithTheirControlCharactersEscaped) {
    // The same hostile name is the file being prepared and the file being sent, so both lines are
    // checked.
    auto transferring = [](const std::string& name) {
        BackupStatus status;
        status.status = BackupStatus::kBackingUp;
        status.currentPrepareFile = "/home/ann/" + name;
        status.currentSendFile = "/home/ann/" + name;
        return status;
    };
    // After the view's own ESC 8 and ESC [K are removed, any control character left could only
    // come from the name.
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
    // A window-title sequence must appear with ESC and BEL written as uppercase hex escapes.
    EXPECT_NE(StatusView::plain(transferring("\x1b]0;owned\x07title"))
                  .find(": \\x1B]0;owned\\x07title\n"),
              std::string::npos);
}

}  // namespace
}  // namespace tavi
