#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "model/BackupStatus.h"

namespace tavi {

// The command-line client's status display: kRows lines redrawn in place on a terminal from a
// saved cursor position. Each refresh writes the same number of lines, clearing what an
// earlier one left, so the display does not scroll.
class StatusView {
  public:
    static constexpr int kRows = 10;
    static constexpr size_t kColumns = 80;
    // The rows that the second line, why the service does not watch, takes on a terminal.
    static constexpr size_t kWatchRows = 3;

    // Once, before the first refresh: reserves kRows lines below the cursor and saves the
    // position at their top.
    static std::string prelude();
    // One refresh: back to the saved position, then the snapshot; "No Backup" between runs.
    // The second line says why the service does not watch the file system, when it does not
    // (`watchProblem`, WatcherService::watchProblem), in kWatchRows rows.
    // While files are backed up, the prepare and the send progress (rate, file name without
    // its folders, percentage, bytes done and bytes in all; 0.0% while a total is still 0).
    // A name is shown escaped (stringForShowingName), so no name moves the cursor, titles the
    // window, reaches the clipboard, breaks or reorders its line, or reads as another name.
    static std::string refresh(const std::optional<BackupStatus>& status,
                               const std::string& watchProblem = "");
    // The same snapshot for a reader that is no terminal: its lines without cursor or
    // clearing codes and without the blank lines at the end, the second in one line.
    static std::string plain(const std::optional<BackupStatus>& status,
                             const std::string& watchProblem = "");
    // The second line's text: "" while the service watches.
    static std::string watchLine(const std::string& watchProblem);
};

}  // namespace tavi
