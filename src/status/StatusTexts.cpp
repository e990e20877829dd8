/*
 * Builds the status item's and status window's strings from a BackupStatus or from HistoryEntry
 * records, as pure static functions that hold no state. The anonymous-namespace helpers clamp
 * counts to zero, turn history dates into seconds to compare with the caller's `now`, and format
 * through a measured snprintf buffer. The public methods combine these helpers into menu lines,
 * progress lines and Summary records. The summaries for an absent, silent or refusing service go
 * through keptFromRunning, so a last success, when there is one, always takes the second line.
 * Nothing is cached, so the methods can be called in any order.
 */
#include "status/StatusTexts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "foundation/AppPaths.h"
#include "foundation/DateAdditions.h"
#include "foundation/StringAdditions.h"
#include "model/HistoryEntry.h"

namespace tavi {

namespace {

// Every count and byte figure passes through here before it is formatted, so -3 becomes 0 and 7
// stays 7.
int64_t atLeastZero(int64_t count) {
    return std::max<int64_t>(count, 0);
}

std::string withCommas(int64_t count) {
    return stringForLongLongWithCommas(atLeastZero(count));
}

// The clamp must come before the cast: a negative int64_t converted straight to uint64_t wraps to
// a value near 2^64.
std::string humanSize(int64_t bytes) {
    return stringForHumanSizeWithBytes(static_cast<uint64_t>(atLeastZero(bytes)));
}

// Gives the date as fractional seconds since its clock's epoch, so it can be subtracted from the
// `now` that callers pass in seconds.
double seconds(HistoryEntry::Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

// The interval's text says "1 minute" below a minute, which a run that has just ended has not.
std::string ago(HistoryEntry& entry, double now) {
    // With now 1000.0 and an end at 970.0, elapsed is 30 and the text is "less than a minute". An
    // end at 880.0 gives 120, which goes to humanIntervalForInterval. An end later than now also
    // gives a negative elapsed, which reads "less than a minute".
    double elapsed = now - seconds(entry.endDate());
    return elapsed < 60 ? "less than a minute" : humanIntervalForInterval(elapsed);
}

std::string lastSuccessEnded(HistoryEntry& lastSuccess, double now) {
    return "Last successful backup ended " + ago(lastSuccess, now) + " ago.";
}

// In place of the history's summary: what keeps backups from running, the last success, and
// what mends it.
StatusTexts::Summary keptFromRunning(std::string header, std::string first,
                                     HistoryEntry* lastSuccess, double now, std::string third) {
    // When there is no last success, `second` stays empty and that line of the window is blank.
    StatusTexts::Summary summary;
    summary.header = std::move(header);
    summary.first = std::move(first);
    if (lastSuccess) summary.second = lastSuccessEnded(*lastSuccess, now);
    summary.third = std::move(third);
    return summary;
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    // The first call, with a null buffer and size 0, only measures the length. The buffer gets one
    // extra byte for the terminator that snprintf writes, and resize then drops it. A negative
    // length gives a one-byte buffer and so an empty string.
    int length = std::snprintf(nullptr, 0, pattern, args...);
    std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
    std::snprintf(text.data(), text.size(), pattern, args...);
    text.resize(text.size() - 1);
    return text;
}

}  // namespace

// Only exactly 1 is singular; 0 and negative counts read "files".
const char* StatusTexts::files(int64_t count) {
    return count == 1 ? "file" : "files";
}

std::string StatusTexts::uploading(const BackupStatus& status) {
    return format("Uploading %s %s (%s)", withCommas(status.totalFilesToPrepare).c_str(),
                  files(status.totalFilesToPrepare), humanSize(status.totalBytesToPrepare).c_str());
}

// With 10,000,000 bytes to send, 4,000,000 sent and a rate of 200,000 bytes per second, 6,000,000
// bytes are left and the result is 30 seconds. A sent count beyond the total clamps what is left
// to 0.
std::optional<double> StatusTexts::remainingSeconds(const BackupStatus& status) {
    if (!(status.totalBytesPerSecond > 0)) return std::nullopt;
    double left = static_cast<double>(atLeastZero(status.totalBytesToSend - status.totalBytesSent));
    return left / status.totalBytesPerSecond;
}

std::optional<StatusTexts::Lines> StatusTexts::menuLines(const std::optional<BackupStatus>& status,
                                                         HistoryEntry* lastSuccess, double now) {
    if (status) {
        // Any phase other than backing up returns nothing, so the caller leaves the menu as it
        // was.
        if (status->status != BackupStatus::kBackingUp) return std::nullopt;
        // This is the share of bytes sent, not of bytes prepared. For example, 2,500 of 10,000
        // gives 25.0 and the line "25.0% complete". It is 0 until a total is known.
        double done = status->totalBytesToSend > 0 ? static_cast<double>(status->totalBytesSent) /
                                                         static_cast<double>(status->totalBytesToSend) * 100
                                                   : 0;
        std::string left;
        std::optional<double> remaining = remainingSeconds(*status);
        // The time left is appended only when it is known and at most 14 days; otherwise the line
        // ends after "complete".
        if (remaining && *remaining <= kLongestKnownRemaining) {
            left = ", " + stringForVerboseTimeInterval(*remaining) + " left";
        }
        return Lines{uploading(*status), format("%.1f%% complete%s", done, left.c_str())};
    }
    // With neither a status nor a success, the second line is empty.
    if (!lastSuccess) return Lines{"No Backups Yet", ""};
    auto count = static_cast<int64_t>(lastSuccess->files());
    return Lines{"Last backup: " + ago(*lastSuccess, now) + " ago",
                 format("%s %s, %s backed up", withCommas(count).c_str(), files(count),
                        humanSize(static_cast<int64_t>(lastSuccess->size())).c_str())};
}

std::string StatusTexts::timeToFinish(const BackupStatus& status) {
    std::optional<double> remaining = remainingSeconds(status);
    if (!remaining) return "";
    // The unknown case is tested before the short case, so a very slow rate never reads "any
    // second now".
    if (*remaining > kLongestKnownRemaining) return "Time to finish: unknown";
    // For example, 3.2 seconds left gives "any second now" and 4.0 gives "about" followed by the
    // verbose interval.
    if (*remaining >= 4) return "Time to finish: about " + stringForVerboseTimeInterval(*remaining);
    return "Time to finish: any second now";
}

std::string StatusTexts::percent(int64_t done, int64_t total) {
    double share = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100 : 0;
    return format("%.1f%%", share);
}

std::string StatusTexts::sending(const BackupStatus& status) {
    switch (status.sendStatus) {
        case BackupStatus::kNothingSent:
            return "";
        case BackupStatus::kOfferingBatch:
            return "Communicating with server...";
        case BackupStatus::kWaitingForAcks:
            return "Verifying...";
        // Every other send state, including actual sending, lands here; it names the file only
        // while the status reports one.
        default:
            if (!status.currentSendFile) return "Sending...";
            return "Sending " + stringForShowingLastPathComponent(*status.currentSendFile) + "...";
    }
}

std::string StatusTexts::preparing(const BackupStatus& status) {
    if (status.currentPrepareFile) {
        return "Preparing " + stringForShowingLastPathComponent(*status.currentPrepareFile) + "...";
    }
    // When the file is between two files and some are still unprepared, the text is generic; once
    // the prepared count reaches the total, it says all are done.
    return status.totalFilesPrepared < status.totalFilesToPrepare ? "Preparing files..."
                                                                  : "All files prepared";
}

StatusTexts::Summary StatusTexts::summary(HistoryEntry* last, HistoryEntry* lastSuccess,
                                          double now, const std::string& setsLeftOut) {
    Summary summary;
    // No run at all, not even a failed one, is recorded.
    if (!last) {
        summary.header = "No backups yet.";
        summary.first = "No backups have been performed yet.";
        summary.second = "Click 'Start Backup' to start one.";
        return summary;
    }
    // The third line joins three facts with newlines. For example, 100 files, 3 failures and 40
    // transferred give "97 out of 100 files are up to date" and "40 files updated during last
    // backup".
    if (lastSuccess) {
        auto count = static_cast<int64_t>(lastSuccess->files());
        // More failures than files must not wrap to a huge count.
        int64_t upToDate = atLeastZero(count - static_cast<int64_t>(lastSuccess->failures()));
        auto transferred = static_cast<int64_t>(lastSuccess->filesTransferred());
        summary.header = "Your files are backed up.";
        summary.first = lastSuccessEnded(*lastSuccess, now);
        summary.third = format(
            "%s out of %s %s up to date\n%s %s updated during last backup\n%s of storage space used",
            withCommas(upToDate).c_str(), withCommas(count).c_str(),
            count == 1 ? "file is" : "files are", withCommas(transferred).c_str(),
            files(transferred), humanSize(static_cast<int64_t>(lastSuccess->size())).c_str());
    } else {
        // `first` is left empty here so that a failed last run's line can take it.
        summary.header = "No successful backups yet.";
    }
    auto result = static_cast<int32_t>(last->result());
    // Any nonzero result means the last run did not end cleanly. Its line goes below the success
    // line when there is one, and otherwise directly under the header.
    if (result != 0) {
        std::string& field = lastSuccess ? summary.second : summary.first;
        field = (result == kCancelledResult ? "Last backup was cancelled " : "Last backup ended ") +
                ago(*last, now) + " ago.";
        // The error's text; its code name is for the link, not for the user.
        HistoryEntry::StatusText status = last->attributedStatusString();
        // The sets-left-out text replaces only the message; the link still comes from the
        // history's status.
        if (result == kSetsLeftOutResult && !setsLeftOut.empty()) status.text = setsLeftOut;
        // This overwrites the success counts set above, so after a failed last run the window
        // shows the error instead of the counts.
        summary.third = status.text;
        summary.thirdLink = status.link;
    }
    return summary;
}

StatusTexts::Summary StatusTexts::refusedSummary() {
    Summary summary;
    // The refusal summary leaves `second` empty and takes no history, so no last success is
    // mentioned.
    summary.header = "Tavi cannot reach the backup service.";
    summary.first = "Your user account may not use it on this computer.";
    summary.third =
        "Ask your administrator to add your account to the group \"tavi\",\nthen log out and "
        "log in again.";
    return summary;
}

StatusTexts::Summary StatusTexts::notRunningSummary(HistoryEntry* lastSuccess, double now) {
    return keptFromRunning(kServiceNotRunning,
                           "Nothing is backed up until an administrator starts it.", lastSuccess,
                           now, howToStartService());
}

StatusTexts::Summary StatusTexts::notAnsweringSummary(HistoryEntry* lastSuccess, double now) {
    return keptFromRunning(kServiceNotAnswering, "Nothing is backed up while it does not answer.",
                           lastSuccess, now, notAnsweringStart());
}

std::string StatusTexts::notAnsweringStart() {
    // The log path comes from logFilePath, so the text names the same file the service writes to.
    return "It runs but does not answer: it may be stopped or stuck.\n"
           "An administrator finds why in " +
           logFilePath() +
           "\nand restarts it with\n"
           "sudo systemctl restart tavi-backup.service";
}

StatusTexts::Summary StatusTexts::startRefusedSummary(const std::string& refusal,
                                                      HistoryEntry* lastSuccess, double now) {
    // The service's refusal text becomes the third line, below "refused to start a backup:".
    return keptFromRunning(kBackupsCannotRun, "The backup service refused to start a backup:",
                           lastSuccess, now, refusal);
}

std::string StatusTexts::notWatching(const std::string& watchProblem) {
    // An empty problem means the service is watching, and the window hides the line.
    if (watchProblem.empty()) return "";
    return std::string(kNotWatching) +
           ": the backup service cannot watch your files, so each backup looks at every file. " +
           stringByEscapingControlCharacters(watchProblem);
}

std::string StatusTexts::howToStartService() {
    // Two lines the shell reads as one: the window is too narrow for the command.
    return "An administrator starts it with\n"
           "sudo systemctl start tavi-backup.service\n"
           "or, where systemd does not run, with\n"
           "sudo start-stop-daemon --start --background --exec \\\n"
           "/usr/lib/tavi/TaviBackup";
}

}  // namespace tavi
