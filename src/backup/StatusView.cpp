/*
 * Builds the text that the status display writes, as terminal escape codes plus lines. prelude is
 * written once to reserve the area and save the cursor there. Each refresh then restores that
 * position and writes a frame: the status line, the watch problem cut by terminalRows into
 * kWatchRows rows, then either the transfer lines or blank lines. Every line ends with the
 * clear-to-end-of-line code, so a shorter line wipes what a longer one from an earlier refresh
 * left. plain builds the same frame with the watch line kept whole, then strips the codes and the
 * blank lines at the end.
 */
#include "backup/StatusView.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/StringAdditions.h"

namespace tavi {

namespace {

constexpr char kEscape = '\x1b';
// ESC [K clears from the cursor to the end of the line; ESC 7 and ESC 8 save and restore the
// cursor position.
const std::string kClearLine = std::string(1, kEscape) + "[K";
const std::string kSavePosition = std::string(1, kEscape) + "7";
const std::string kRestorePosition = std::string(1, kEscape) + "8";

std::string progressLine(int64_t done, int64_t total) {
    // A total of 0 gives 0% rather than a division by zero; 512 of 2048 gives 25.0.
    double percent = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100 : 0;
    char line[96];
    // With a width of 5 and one decimal, 512 of 2048 reads "   25.0% 512 of 2048"; snprintf cuts
    // anything longer than the buffer.
    std::snprintf(line, sizeof line, "  %5.1f%% %" PRId64 " of %" PRId64, percent, done, total);
    return line;
}

std::string fileLine(const char* label, float rate, const std::optional<std::string>& file) {
    // Without a current file the line still shows the label and the rate, followed by nothing
    // after the colon.
    return label + std::string("(") + stringForBytesPerSecondRate(rate) +
           "): " + (file ? stringForShowingLastPathComponent(*file) : "");
}

// For each of the two phases, the file line, the progress line and a blank line, in that order,
// each ending in a newline.
std::string transferLines(const BackupStatus& status) {
    return fileLine("Preparing ", status.prepareBytesPerSecond, status.currentPrepareFile) +
           kClearLine + "\n" + progressLine(status.totalBytesPrepared, status.totalBytesToPrepare) +
           kClearLine + "\n" + "\n" +
           fileLine(" Sending   ", status.sendBytesPerSecond, status.currentSendFile) +
           kClearLine + "\n" + progressLine(status.totalBytesSent, status.totalBytesToSend) +
           kClearLine + "\n" + "\n";
}

// The snapshot's lines from the saved position, with `watchRows` as its second line.
std::string frame(const std::optional<BackupStatus>& status,
                  const std::vector<std::string>& watchRows) {
    // Starting each frame with the restore code makes every refresh overwrite the same area
    // instead of writing below the last one.
    std::string text = kRestorePosition;
    text += status ? "Status: " + status->statusString() : "No Backup";
    text += kClearLine + "\n";
    for (const std::string& row : watchRows) text += row + kClearLine + "\n";
    if (status && status->status == BackupStatus::kBackingUp) return text + transferLines(*status);
    // When there is no transfer, five cleared lines stand in for it; with a status, the fifth ends
    // without a newline.
    for (int line = 0; line < 5; ++line) text += kClearLine + (status && line == 4 ? "" : "\n");
    return text;
}

// The line in exactly kWatchRows rows of kColumns bytes, so that no terminal of that width
// wraps a frame past the rows the prelude reserved; what does not fit ends in "...".
std::vector<std::string> terminalRows(const std::string& line) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx), so a cut never splits a multibyte
    // character; positions 0 and the end stay as they are.
    auto characterStart = [&](size_t at) {
        while (at > 0 && at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80)
            --at;
        return at;
    };
    std::vector<std::string> rows;
    size_t at = 0;
    // Always exactly kWatchRows rows: once the text runs out, each remaining row is empty (at
    // equals size, so the row "fits" and substr gives ""), and an empty line gives three empty
    // rows.
    while (rows.size() < StatusView::kWatchRows) {
        const bool last = rows.size() + 1 == StatusView::kWatchRows;
        const bool fits = line.size() - at <= StatusView::kColumns;
        const size_t end =
            characterStart(fits ? line.size() : at + StatusView::kColumns - (last ? 3 : 0));
        rows.push_back(line.substr(at, end - at) + (last && !fits ? "..." : ""));
        at = end;
    }
    return rows;
}

}  // namespace

std::string StatusView::prelude() {
    // The newlines scroll the terminal enough to make room for kRows lines, ESC [10A moves the
    // cursor back up to the first of them, and that position is saved.
    return std::string(kRows, '\n') + kEscape + "[" + std::to_string(kRows) + "A" + kSavePosition;
}

std::string StatusView::watchLine(const std::string& watchProblem) {
    // No problem gives "", which leaves the watch rows blank.
    if (watchProblem.empty()) return "";
    return "Not watching for changes, each backup looks at every file: " +
           stringByEscapingControlCharacters(watchProblem);
}

std::string StatusView::refresh(const std::optional<BackupStatus>& status,
                                const std::string& watchProblem) {
    return frame(status, terminalRows(watchLine(watchProblem)));
}

std::string StatusView::plain(const std::optional<BackupStatus>& status,
                              const std::string& watchProblem) {
    // A single row holding the whole watch line, which a reader that is not a terminal wraps
    // however it likes.
    std::string text = frame(status, {watchLine(watchProblem)});
    for (const std::string& code : {kRestorePosition, kClearLine}) {
        // The next search starts at the same index, because the erase shifted the rest of the text
        // into it.
        for (size_t at = text.find(code); at != std::string::npos; at = text.find(code, at)) {
            text.erase(at, code.size());
        }
    }
    // The frame always starts with "Status:" or "No Backup", so at least one character other than
    // a newline remains; exactly one newline is then added back.
    text.erase(text.find_last_not_of('\n') + 1);
    return text + "\n";
}

}  // namespace tavi
