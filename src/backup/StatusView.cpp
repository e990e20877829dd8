#include "backup/StatusView.h"

#include <cinttypes>
#include <cstdio>

#include "foundation/StringAdditions.h"

namespace tavi {

namespace {

constexpr char kEscape = '\x1b';
const std::string kClearLine = std::string(1, kEscape) + "[K";
const std::string kSavePosition = std::string(1, kEscape) + "7";
const std::string kRestorePosition = std::string(1, kEscape) + "8";
const std::string kUpEightLines = std::string(1, kEscape) + "[8A";

std::string progressLine(int64_t done, int64_t total) {
    double percent = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100 : 0;
    char line[96];
    std::snprintf(line, sizeof line, "  %5.1f%% %" PRId64 " of %" PRId64, percent, done, total);
    return line;
}

std::string fileLine(const char* label, float rate, const std::optional<std::string>& file) {
    return label + std::string("(") + stringForBytesPerSecondRate(rate) +
           "): " + (file ? stringForShowingLastPathComponent(*file) : "");
}

std::string transferLines(const BackupStatus& status) {
    return "\n" + fileLine("Preparing ", status.prepareBytesPerSecond, status.currentPrepareFile) +
           kClearLine + "\n" + progressLine(status.totalBytesPrepared, status.totalBytesToPrepare) +
           kClearLine + "\n" + "\n" +
           fileLine(" Sending   ", status.sendBytesPerSecond, status.currentSendFile) +
           kClearLine + "\n" + progressLine(status.totalBytesSent, status.totalBytesToSend) +
           kClearLine + "\n" + "\n";
}

}  // namespace

std::string StatusView::prelude() {
    return std::string(8, '\n') + kUpEightLines + kSavePosition;
}

std::string StatusView::refresh(const std::optional<BackupStatus>& status) {
    std::string text = kRestorePosition;
    if (!status) {
        text += "No Backup";
        for (int line = 0; line < 7; ++line) text += kClearLine + "\n";
        return text;
    }
    text += "Status: " + status->statusString() + kClearLine + "\n";
    if (status->status == BackupStatus::kBackingUp) return text + transferLines(*status);
    for (int line = 0; line < 6; ++line) text += kClearLine + (line < 5 ? "\n" : "");
    return text;
}

std::string StatusView::plain(const std::optional<BackupStatus>& status) {
    std::string text = refresh(status);
    for (const std::string& code : {kRestorePosition, kClearLine}) {
        for (size_t at = text.find(code); at != std::string::npos; at = text.find(code, at)) {
            text.erase(at, code.size());
        }
    }
    text.erase(text.find_last_not_of('\n') + 1);
    return text + "\n";
}

}  // namespace tavi
