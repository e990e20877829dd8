#include "model/HistoryFileRows.h"

#include <algorithm>
#include <atomic>

#include "foundation/QVRLog.h"
#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteResultSet.h"
#include "foundation/SQLiteStatement.h"
#include "model/HistoryEntry.h"

namespace tavi {

namespace {

// Only the list holds it: no thread can change it any more. The fence makes
// the last owner's writes, released when it dropped its reference, visible.
bool onlyHeldHere(const PreparedFilePtr& record) {
    if (record.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

}  // namespace

HistoryFileRows::HistoryFileRows() = default;

HistoryFileRows::~HistoryFileRows() {
    MutexLock guard(lock_);
    sqlite3_close(db_);
}

HistoryFileRow HistoryFileRows::rowOf(const PreparedFile& record) {
    const PatchInfo* version = record.patchInfo.get();
    HistoryFileRow row;
    row.filename = record.filename;
    row.flags = HistoryEntry::flagsForRecord(record);
    row.patchSize = version ? version->patchSize() : 0;
    row.fileSize = version ? version->fileSize() : 0;
    row.prepareTime = record.prepareDuration.value_or(0);
    row.sendTime = record.sendDuration.value_or(0);
    row.mtime = version ? version->mTime() : 0;
    return row;
}

void HistoryFileRows::bindValues(SQLiteStatement& statement, const HistoryFileRow& row,
                                 int first) {
    statement.bindInt64(row.flags, first);
    statement.bindInt64(row.patchSize, first + 1);
    statement.bindInt64(row.fileSize, first + 2);
    statement.bindDouble(row.prepareTime, first + 3);
    statement.bindDouble(row.sendTime, first + 4);
    statement.bindInt64(row.mtime, first + 5);
}

void HistoryFileRows::report(const PreparedFilePtr& record) {
    MutexLock guard(lock_);
    Held& held = held_[record.get()];
    held.record = record;
    held.positions.push_back(nextPosition_++);
    if (held_.size() < sweepAt_) return;
    try {
        sweep(false);
    } catch (const SQLiteException& e) {
        QVRLogWarning("Could not stage the history's file rows, keeping them: %s", e.what());
    }
    sweepAt_ = std::max(kFirstSweep, 2 * held_.size());
}

void HistoryFileRows::finish() {
    MutexLock guard(lock_);
    sweep(true);
}

void HistoryFileRows::sweep(bool everything) {
    std::vector<const Held*> done;
    for (const auto& [key, held] : held_) {
        if (everything || onlyHeldHere(held.record)) done.push_back(&held);
    }
    if (done.empty()) return;
    stage(done);
    for (const Held* held : done) held_.erase(held->record.get());
}

void HistoryFileRows::stage(const std::vector<const Held*>& done) {
    if (!db_) open();
    execute("BEGIN");
    try {
        SQLiteStatement insert(
            db_, SQLiteDatabase::prepare("INSERT INTO rows (position, filename, flags, patch_size, "
                                         "file_size, prepare_time, send_time, mtime) "
                                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                         db_));
        for (const Held* held : done) {
            const HistoryFileRow row = rowOf(*held->record);
            for (int64_t position : held->positions) {
                insert.bindInt64(position, 1);
                insert.bindString(row.filename, 2);
                bindValues(insert, row, 3);
                insert.executeUpdate();
            }
        }
        insert.finalize();
        execute("COMMIT");
    } catch (const SQLiteException&) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// A private temporary database: SQLite deletes its file when the connection
// closes, and keeps it in its page cache until that is full.
void HistoryFileRows::open() {
    if (int rc = sqlite3_open_v2("", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        rc != SQLITE_OK) {
        SQLiteException failure(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_close(db_);
        db_ = nullptr;
        throw failure;
    }
    execute("PRAGMA cache_size = -1024");
    execute("PRAGMA journal_mode = MEMORY");
    execute(
        "CREATE TABLE rows (position INTEGER PRIMARY KEY, filename TEXT NOT NULL, "
        "flags INTEGER NOT NULL, patch_size INTEGER NOT NULL, file_size INTEGER NOT NULL, "
        "prepare_time REAL NOT NULL, send_time REAL NOT NULL, mtime INTEGER NOT NULL)");
}

void HistoryFileRows::execute(const char* sql) {
    if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        throw SQLiteException(rc, sqlite3_errmsg(db_));
    }
}

void HistoryFileRows::forEach(const std::function<void(const HistoryFileRow&)>& visit) {
    MutexLock guard(lock_);
    if (!db_) return;
    SQLiteStatement select(
        db_, SQLiteDatabase::prepare("SELECT filename, flags, patch_size, file_size, "
                                     "prepare_time, send_time, mtime FROM rows ORDER BY position",
                                     db_));
    SQLiteResultSet rows = select.executeQuery();
    while (rows.nextRow()) {
        HistoryFileRow row;
        row.filename = rows.stringForIndex(0).value_or("");
        row.flags = static_cast<uint32_t>(rows.longLongForIndex(1));
        row.patchSize = rows.longLongForIndex(2);
        row.fileSize = rows.longLongForIndex(3);
        row.prepareTime = rows.doubleForIndex(4);
        row.sendTime = rows.doubleForIndex(5);
        row.mtime = rows.longLongForIndex(6);
        visit(row);
    }
}

}  // namespace tavi
