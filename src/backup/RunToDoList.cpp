#include "backup/RunToDoList.h"

#include <unistd.h>

#include <cerrno>

#include "backup/RunTemporaryFolder.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteTransaction.h"
#include "transfer/QVRRSOutputStream.h"
#include "transfer/RDiffSignature.h"

namespace tavi {

namespace {

// rank: 0 deletions, 1 records with a padded size, 2 the others. size is 0
// and key empty where they play no part, so that rows of a rank tie on them
// and their row ids (the order added) decide.
constexpr char kSchema[] =
    "CREATE TABLE records (rank INTEGER NOT NULL, size INTEGER NOT NULL, key BLOB NOT NULL, "
    "name BLOB NOT NULL, file_id INTEGER, type INTEGER NOT NULL, last_backup INTEGER, "
    "stealth BLOB, generation INTEGER NOT NULL)";
constexpr char kOrderIndex[] = "CREATE INDEX records_order ON records (rank, size, key)";
constexpr char kInsert[] =
    "INSERT INTO records (rank, size, key, name, file_id, type, last_backup, stealth, "
    "generation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Read through the index: its entries end with the row id.
constexpr char kInOrder[] =
    "SELECT rowid, rank, size, name, file_id, type, last_backup, stealth, generation FROM "
    "records ORDER BY rank, size, key, rowid";

constexpr int kDeletionRank = 0;
constexpr int kSizedRank = 1;
constexpr int kOtherRank = 2;

int rankOf(const PreparedFile& record) {
    if (record.fileSize) return kSizedRank;
    return record.backupType == PreparedFile::BackupType::Deleted ? kDeletionRank : kOtherRank;
}

template <typename T>
void bindOptional(SQLiteStatement& statement, const std::optional<T>& value, int index) {
    if (value) {
        statement.bindInt64(static_cast<int64_t>(*value), index);
    } else {
        statement.bindNull(index);
    }
}

void bindText(SQLiteStatement& statement, const std::string& text, int index) {
    statement.bindBlob(text.data(), text.size(), index);
}

}  // namespace

RunToDoList::RunToDoList(RunTemporaryFolder& folder) {
    // A fresh, empty file: nothing of an earlier list can be read back.
    const int fd = folder.createFile(kFileName, 0600);
    if (fd < 0) throw SQLiteException(SQLITE_CANTOPEN, "Cannot create the run's records");
    ::close(fd);
    db_.open(folder.path() + "/" + kFileName);
    // The file lives as long as the run; a run killed leaves it to the next
    // run's removal of its folder, so nothing needs to survive a crash.
    db_.executeQuery("PRAGMA journal_mode = OFF");  // answers the mode in a row
    db_.executeUpdate("PRAGMA synchronous = OFF");
    db_.executeUpdate(kSchema);
    db_.executeUpdate(kOrderIndex);
    filling_.emplace(db_);
    insert_.emplace(db_.prepareStatement(kInsert));
}

void RunToDoList::add(const PreparedFile& record) {
    const int rank = rankOf(record);
    const bool deletion = rank == kDeletionRank;
    SQLiteStatement& insert = *insert_;
    insert.bindInt(rank, 1);
    insert.bindInt64(rank == kSizedRank ? static_cast<int64_t>(*record.fileSize) : 0, 2);
    bindText(insert, deletion ? record.filename : std::string(), 3);
    bindText(insert, record.filename, 4);
    bindOptional(insert, record.id, 5);
    insert.bindInt(static_cast<int>(record.backupType), 6);
    bindOptional(insert, record.lastBackupTime, 7);
    if (record.stealthFilename) {
        bindText(insert, *record.stealthFilename, 8);
    } else {
        insert.bindNull(8);
    }
    insert.bindInt64(static_cast<int64_t>(record.changeGeneration), 9);
    insert.executeUpdate();
    if (record.oldRDiffSignature) baselines_[db_.lastRowId()] = record.oldRDiffSignature;
    count(record);
}

// As the run's statistics count: every record with a size but a deletion.
void RunToDoList::count(const PreparedFile& record) {
    if (record.backupType == PreparedFile::BackupType::Deleted) {
        ++removals_;
    } else if (record.fileSize) {
        ++filesToPrepare_;
        bytesToPrepare_ += *record.fileSize;
        bytesToSend_ += QVRRSOutputStream::fragmentBytesForLength(*record.fileSize);
    }
}

void RunToDoList::finish() {
    insert_.reset();
    filling_->commit();
    filling_.reset();
    // The reading thread opens a connection of its own.
    db_.close();
}

PreparedFilePtr RunToDoList::next() {
    if (!rows_) rows_.emplace(db_.executeQuery(kInOrder));
    if (rows_->eof() || !rows_->nextRow()) return nullptr;
    return recordOfRow();
}

void RunToDoList::close() {
    rows_.reset();
    db_.close();
}

PreparedFilePtr RunToDoList::recordOfRow() {
    const SQLiteResultSet& row = *rows_;
    auto record = std::make_shared<PreparedFile>();
    record->filename = row.stringForIndex(3).value_or("");
    if (!row.indexIsNull(4)) record->id = row.longLongForIndex(4);
    if (row.intForIndex(1) == kSizedRank)
        record->fileSize = static_cast<uint64_t>(row.longLongForIndex(2));
    record->backupType = static_cast<PreparedFile::BackupType>(row.intForIndex(5));
    if (!row.indexIsNull(6))
        record->lastBackupTime = static_cast<uint32_t>(row.longLongForIndex(6));
    record->stealthFilename = row.stringForIndex(7);
    record->changeGeneration = static_cast<uint64_t>(row.longLongForIndex(8));
    // Held no longer than until its file is prepared.
    if (auto baseline = baselines_.extract(row.longLongForIndex(0)))
        record->oldRDiffSignature = std::move(baseline.mapped());
    return record;
}

}  // namespace tavi
