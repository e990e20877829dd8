#pragma once

#include <optional>
#include <string>

#include "model/BackupStatus.h"

namespace tavi {

class HistoryEntry;

// The texts of the status item and the status window, worked out from a backup status or the
// history, with no widget involved. Counts below zero (a status caught between two updates)
// count as 0. Times are seconds since 1970; a run that ended less than a minute ago ended "less
// than a minute" ago.
class StatusTexts {
  public:
    // Above this many seconds left the time to finish is unknown (14 days).
    static constexpr double kLongestKnownRemaining = 1209600;
    // A run's result that means the user cancelled it.
    static constexpr int32_t kCancelledResult = -9;
    // A run's result that means sets of state.db were left out, the rest backed up.
    static constexpr int32_t kSetsLeftOutResult = static_cast<int32_t>(0xff000003);

    struct Lines {
        std::string one;
        std::string two;
    };

    // "Uploading 1,234 files (5.6 MB)": the files and bytes still to prepare.
    static std::string uploading(const BackupStatus& status);
    // The menu's two lines: from a status in the backing-up phase, nothing in another phase
    // (the lines keep their text); without a status, from the last successful run.
    static std::optional<Lines> menuLines(const std::optional<BackupStatus>& status,
                                          HistoryEntry* lastSuccess, double now);
    // Seconds until the upload ends at the overall rate; nothing when the rate is not above 0.
    static std::optional<double> remainingSeconds(const BackupStatus& status);
    // "Time to finish: ..." in the backing-up phase; "" when the rate is unknown.
    static std::string timeToFinish(const BackupStatus& status);
    // "12.5%" of done out of total; "0.0%" when total is not above 0.
    static std::string percent(int64_t done, int64_t total);
    // The sending line of the window for the upload's sub-state.
    static std::string sending(const BackupStatus& status);
    // What the first bar and its rate measure: "Preparing name..." with the last path
    // component of the file being prepared, "Preparing files..." between two files, and
    // "All files prepared" once every file is (while the upload goes on).
    static std::string preparing(const BackupStatus& status);

    // The window's summary of the history.
    struct Summary {
        std::string header;
        std::string first;
        std::string second;
        std::string third;
        std::optional<std::string> thirdLink;  // the error's explanation, for a failed run
    };
    // `setsLeftOut`: how many sets are left out and why (Configuration::SetsLeftOut::summary),
    // said in place of the result's message when that is what the last run ended with.
    static Summary summary(HistoryEntry* last, HistoryEntry* lastSuccess, double now,
                           const std::string& setsLeftOut = "");
    // In place of the summary while the service refuses this user: why Start Backup does
    // nothing, and what mends it.
    static Summary refusedSummary();
    // In place of the summary and the menu's first line while no service answers.
    static constexpr char kServiceNotRunning[] = "The backup service is not running.";
    static Summary notRunningSummary(HistoryEntry* lastSuccess, double now);
    // The menu's line and the window's text while the service does not watch the file system
    // (its watchProblem, escaped); "" for the window while it watches.
    static constexpr char kNotWatching[] = "Not watching for changes";
    static std::string notWatching(const std::string& watchProblem);
    // In place of the summary and the menu's first line while the service holds its name but
    // does not answer; the alert's text when Start Backup had no answer.
    static constexpr char kServiceNotAnswering[] = "The backup service is not answering.";
    static Summary notAnsweringSummary(HistoryEntry* lastSuccess, double now);
    static std::string notAnsweringStart();
    // In place of the summary after the service refused Start Backup, with its reason; the
    // alert's title.
    static constexpr char kBackupsCannotRun[] = "Backups cannot run.";
    static Summary startRefusedSummary(const std::string& refusal, HistoryEntry* lastSuccess,
                                       double now);
    // How an administrator starts the service, with and without systemd.
    static std::string howToStartService();

    // "file"/"files" for the count.
    static const char* files(int64_t count);
};

}  // namespace tavi
