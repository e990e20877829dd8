#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/QVRError.h"
#include "foundation/SQLiteDatabase.h"
#include "model/HistoryFileRows.h"
#include "model/PreparedFile.h"
#include "runtime/NotificationCenter.h"

namespace tavi {

class HistoryStore;

// One file that a stored run handled, for the history window.
struct BackedUpFile {
    std::string filename;  // last path component
    std::string location;  // full path
    uint32_t flags = 0;
    int64_t patchSize = 0;
    int64_t fileSize = 0;
    uint32_t mtime = 0;
    std::optional<double> prepareTime;  // seconds, when above 0
    std::optional<double> sendTime;     // seconds, when above 0
    std::optional<double> sendRate;     // bits per second, with sendTime
    // "Already on server", "Failed to prepare" or "Failed to send".
    std::optional<std::string> other;
};

// One backup run: a new entry observes the run's notifications and is stored
// in history.db when the run ends; a stored entry is read back from there.
class HistoryEntry {
  public:
    using Date = std::chrono::system_clock::time_point;

    // Per-file flags; a state is present when all bits of its value are set.
    static constexpr uint32_t kFlagPrepared = 0x1000001;
    static constexpr uint32_t kFlagSent = 0x1000002;
    static constexpr uint32_t kFlagAlreadyOnServer = 0x1000020;
    static constexpr uint32_t kFlagPrepareFailed = 0x1001000;
    static constexpr uint32_t kFlagSendFailed = 0x1000800;

    // The entry of the run about to be recorded.
    HistoryEntry();
    // A stored entry: a row of backups and the database it came from.
    HistoryEntry(const SQLiteResultSet& row, std::shared_ptr<SQLiteDatabase> db);
    ~HistoryEntry();
    HistoryEntry(const HistoryEntry&) = delete;
    HistoryEntry& operator=(const HistoryEntry&) = delete;

    // The link target of a failed run's status: the code name replaces "%@".
    // A deployment setting; without it the status is shown without a link.
    static void setErrorInformationFormat(std::string format);

    // Sets the start to now and gathers what the run's notifications report.
    void startObservingCurrentBackup();
    // Stops gathering, sets the result (the error's code, 0 without one) and
    // the end, and stores the entry in history.db (when it can be opened).
    void stopObservingCurrentBackupWithError(const QVRError* error);
    void stopObservingCurrentBackupWithError(const QVRError* error, HistoryStore* store);

    int64_t backupId() const { return backupId_; }
    Date startDate() const { return startDate_; }
    Date endDate() const { return endDate_; }
    uint32_t result() const { return result_; }
    uint64_t files() const { return files_; }
    uint64_t size() const { return size_; }
    uint64_t failures() const { return failures_; }
    // Files sent and their bytes, loaded from the database on first use.
    uint64_t filesTransferred();
    uint64_t bytesTransferred();
    // Seconds from start to end, never negative.
    double duration() const;
    // Name of the status image: "success.tiff" or "alert.tiff".
    std::string statusImage() const;
    std::string statusString() const;

    struct StatusText {
        std::string text;
        std::optional<std::string> link;  // shown blue and underlined
    };
    StatusText attributedStatusString() const;

    // Loaded on first use.
    const std::vector<BackedUpFile>& backedUpFiles();
    // The rows of the files the run reported, in the order reported, with
    // each record's state at the end of the run.
    void forEachFileRow(const std::function<void(const HistoryFileRow&)>& visit) const;

    static uint32_t flagsForRecord(const PreparedFile& record);

  private:
    void filePreparing(const Notification& notification);
    void buildBackupSetFinished(const Notification& notification);
    void backupFinished(const Notification& notification);
    void stopObserving();
    void loadTransferCounters();

    int64_t backupId_ = 0;
    Date startDate_{};
    Date endDate_{};
    uint32_t result_ = 0;
    uint64_t files_ = 0;
    uint64_t size_ = 0;
    uint64_t failures_ = 0;
    std::optional<uint64_t> filesTransferred_;
    std::optional<uint64_t> bytesTransferred_;
    std::unique_ptr<HistoryFileRows> fileRows_;
    std::optional<std::vector<BackedUpFile>> backedUpFiles_;
    std::shared_ptr<SQLiteDatabase> db_;
    std::vector<uint64_t> observerTokens_;
};

}  // namespace tavi
