/*
 * Records one backup run. A fresh entry registers for the run's notifications, takes the backup
 * set's file count and size and the failure count, and passes each reported file record to a
 * HistoryFileRows list. When the run ends, the observers are removed, the remaining rows are
 * staged and the entry is written through HistoryStore. An entry built from a stored row keeps the
 * database instead, and loads its transfer counters and file list on first use, caching both. The
 * status text and the optional error link come from the stored result code.
 */
#include "model/HistoryEntry.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "model/BackupNotifications.h"
#include "model/HistoryStore.h"

namespace tavi {

namespace {

// Shared by every entry. attributedStatusString may read it while setErrorInformationFormat
// replaces it, so both take this mutex.
std::mutex errorFormatMutex;
std::string errorFormat;

// Stored dates are whole seconds since 1970, the inverse of secondsSince1970 in HistoryStore.
HistoryEntry::Date dateFromSeconds(int64_t seconds) {
    return HistoryEntry::Date(std::chrono::seconds(seconds));
}

// Each state value has several bits set, so the test requires all of them, not just any one.
bool hasFlags(uint32_t flags, uint32_t state) {
    return (flags & state) == state;
}

// When several states are present, the first match in this order wins, so a file already on the
// server is never labelled as failed.
std::optional<std::string> otherText(uint32_t flags) {
    if (hasFlags(flags, HistoryEntry::kFlagAlreadyOnServer)) return "Already on server";
    if (hasFlags(flags, HistoryEntry::kFlagPrepareFailed)) return "Failed to prepare";
    if (hasFlags(flags, HistoryEntry::kFlagSendFailed)) return "Failed to send";
    return std::nullopt;
}

// "/a/b.txt" gives "b.txt". A path without a slash comes back whole, and one ending in a slash
// gives "".
std::string lastPathComponent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

HistoryEntry::HistoryEntry() = default;

// Reads the columns by name, so the query must select them all. Keeping the database lets the lazy
// loaders query backup_files by this id later.
HistoryEntry::HistoryEntry(const SQLiteResultSet& row, std::shared_ptr<SQLiteDatabase> db)
    : backupId_(row.longLongForColumn("id")),
      startDate_(dateFromSeconds(row.longLongForColumn("start_date"))),
      endDate_(dateFromSeconds(row.longLongForColumn("end_date"))),
      result_(static_cast<uint32_t>(row.longLongForColumn("result"))),
      files_(static_cast<uint64_t>(row.longLongForColumn("files"))),
      size_(static_cast<uint64_t>(row.longLongForColumn("size"))),
      failures_(static_cast<uint64_t>(row.longLongForColumn("failures"))),
      db_(std::move(db)) {}

// The observers' callbacks capture this, so they must be removed before the entry goes away.
HistoryEntry::~HistoryEntry() {
    stopObserving();
}

void HistoryEntry::setErrorInformationFormat(std::string format) {
    std::lock_guard<std::mutex> lock(errorFormatMutex);
    errorFormat = std::move(format);
}

// fileRows_ is created before any observer is registered, because the callbacks dereference it.
void HistoryEntry::startObservingCurrentBackup() {
    startDate_ = std::chrono::system_clock::now();
    fileRows_ = std::make_unique<HistoryFileRows>();
    NotificationCenter& center = NotificationCenter::defaultCenter();
    observerTokens_ = {
        center.addObserver(QVRBackupPrepareFileStartedNotification, nullptr,
                           [this](const Notification& n) { filePreparing(n); }),
        center.addObserver(QVRBackupBuildBackupSetFinishedNotification, nullptr,
                           [this](const Notification& n) { buildBackupSetFinished(n); }),
        center.addObserver(QVRBackupPrepareSendThreadsFinishedNotification, nullptr,
                           [this](const Notification& n) { backupFinished(n); }),
    };
}

// Clearing the tokens makes a second call, such as the destructor's after a stop, do nothing.
void HistoryEntry::stopObserving() {
    for (uint64_t token : observerTokens_) {
        NotificationCenter::defaultCenter().removeObserver(token);
    }
    observerTokens_.clear();
}

// When history.db cannot be opened the store is null, and the run is finished but not stored.
void HistoryEntry::stopObservingCurrentBackupWithError(const QVRError* error) {
    std::unique_ptr<HistoryStore> store = HistoryStore::open();
    stopObservingCurrentBackupWithError(error, store.get());
}

// Observers are removed first so no report can arrive after finish stages the held records. finish
// must come before addEntry, which reads only staged rows through forEachFileRow.
void HistoryEntry::stopObservingCurrentBackupWithError(const QVRError* error, HistoryStore* store) {
    stopObserving();
    result_ = error ? static_cast<uint32_t>(error->code()) : 0;
    endDate_ = std::chrono::system_clock::now();
    if (fileRows_) fileRows_->finish();
    if (store) {
        store->addEntry(*this);
    }
}

void HistoryEntry::filePreparing(const Notification& notification) {
    if (PreparedFilePtr record = recordFromNotification(notification)) {
        fileRows_->report(record);
    }
}

void HistoryEntry::buildBackupSetFinished(const Notification& notification) {
    BuildBackupSetTotals totals = totalsFromNotification(notification);
    files_ = static_cast<uint64_t>(totals.files);
    size_ = static_cast<uint64_t>(totals.size);
}

// A failed record already reported when it started preparing is reported again here, so it gets a
// second row at a later position.
void HistoryEntry::backupFinished(const Notification& notification) {
    PreparedFileList failures = failuresFromNotification(notification);
    failures_ = failures.size();
    for (const PreparedFilePtr& record : failures) fileRows_->report(record);
}

void HistoryEntry::forEachFileRow(const std::function<void(const HistoryFileRow&)>& visit) const {
    if (fileRows_) fileRows_->forEach(visit);
}

uint32_t HistoryEntry::flagsForRecord(const PreparedFile& record) {
    uint32_t flags = record.prepareDuration ? kFlagPrepared : 0;
    if (record.sendDuration) flags |= kFlagSent;
    if (record.korvelAlreadyHas) flags |= kFlagAlreadyOnServer;
    if (record.failed) flags |= kFlagPrepareFailed;
    if (record.sendFileFailed) flags |= kFlagSendFailed;
    return flags;
}

// An engaged optional counts as loaded even when it holds 0, so the query runs at most once. A new
// entry has no database and reports 0.
void HistoryEntry::loadTransferCounters() {
    if (filesTransferred_ || !db_) {
        return;
    }
    // In SQL, & binds tighter than =, so this is the same all-bits test as hasFlags, applied to
    // kFlagSent.
    SQLiteResultSet row = db_->executeQuery(
        "SELECT COUNT(*), SUM(patch_size) FROM backup_files WHERE backup_id = ? AND flags & ? = ?",
        {backupId_, int64_t{kFlagSent}, int64_t{kFlagSent}});
    bool found = row.nextRow();
    filesTransferred_ = found ? static_cast<uint64_t>(row.longLongForIndex(0)) : 0;
    bytesTransferred_ = found ? static_cast<uint64_t>(row.longLongForIndex(1)) : 0;
}

uint64_t HistoryEntry::filesTransferred() {
    loadTransferCounters();
    return filesTransferred_.value_or(0);
}

uint64_t HistoryEntry::bytesTransferred() {
    loadTransferCounters();
    return bytesTransferred_.value_or(0);
}

// A default entry has both dates at the epoch, which gives 0. An end before the start is clamped
// to 0 as well.
double HistoryEntry::duration() const {
    return std::max(0.0, std::chrono::duration<double>(endDate_ - startDate_).count());
}

std::string HistoryEntry::statusImage() const {
    return result_ == 0 ? "success.tiff" : "alert.tiff";
}

// A code with no message, say 7, gives "Unknown (code: 7)". 48 bytes hold the longest 32-bit code.
std::string HistoryEntry::statusString() const {
    if (result_ == 0) {
        return "Success";
    }
    const std::string& message = QVRError::messageForCode(static_cast<int32_t>(result_));
    if (message.empty()) {
        char text[48];
        std::snprintf(text, sizeof text, "Unknown (code: %i)", static_cast<int32_t>(result_));
        return text;
    }
    return message;
}

// A link needs the message, the code name and a format containing "%@". Only the first "%@" is
// replaced, so the format "errors/%@" with code name N gives "errors/N".
HistoryEntry::StatusText HistoryEntry::attributedStatusString() const {
    if (result_ == 0) {
        return {"Success", std::nullopt};
    }
    const int32_t code = static_cast<int32_t>(result_);
    const std::string& message = QVRError::messageForCode(code);
    const std::string& codeName = QVRError::codeNameForCode(code);
    if (message.empty() || codeName.empty()) {
        char text[48];
        std::snprintf(text, sizeof text, "Unknown code: %i", code);
        return {text, std::nullopt};
    }
    std::string link;
    {
        std::lock_guard<std::mutex> lock(errorFormatMutex);
        link = errorFormat;
    }
    size_t placeholder = link.find("%@");
    if (placeholder == std::string::npos) {
        return {message, std::nullopt};
    }
    return {message, link.replace(placeholder, 2, codeName)};
}

// The cache is set before the database check, so a new entry without a database returns the same
// empty list on every call.
const std::vector<BackedUpFile>& HistoryEntry::backedUpFiles() {
    if (backedUpFiles_) {
        return *backedUpFiles_;
    }
    backedUpFiles_.emplace();
    if (!db_) {
        return *backedUpFiles_;
    }
    SQLiteResultSet rows = db_->executeQuery(
        "SELECT filename, flags, patch_size, file_size, prepare_time, send_time, mtime "
        "FROM backup_files INNER JOIN files ON backup_files.file_id = files.id "
        "WHERE backup_id = ?",
        {backupId_});
    while (rows.nextRow()) {
        BackedUpFile file;
        file.location = rows.stringForIndex(0).value_or("");
        file.filename = lastPathComponent(file.location);
        file.flags = static_cast<uint32_t>(rows.longLongForIndex(1));
        file.patchSize = rows.longLongForIndex(2);
        file.fileSize = rows.longLongForIndex(3);
        file.mtime = static_cast<uint32_t>(rows.longLongForIndex(6));
        // A stored 0 means the step did not happen (rowOf writes 0 for a missing duration), so the
        // field stays empty.
        if (double prepareTime = rows.doubleForIndex(4); prepareTime > 0) {
            file.prepareTime = prepareTime;
        }
        if (double sendTime = rows.doubleForIndex(5); sendTime > 0) {
            file.sendTime = sendTime;
            // Bits per second: a patch of 1000 bytes sent in 2 seconds gives 1000 × 8 / 2 = 4000.
            file.sendRate = static_cast<double>(file.patchSize) * 8 / sendTime;
        }
        file.other = otherText(file.flags);
        backedUpFiles_->push_back(std::move(file));
    }
    return *backedUpFiles_;
}

}  // namespace tavi
