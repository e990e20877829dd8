/*
 * Keeps the run's file rows in report order without holding every record. report stores each
 * record under its address, with the positions at which it was reported. Once held_ reaches
 * sweepAt_, a sweep stages the records nothing else still holds into a private temporary database
 * and drops them. finish stages every record that remains, and forEach reads the staged rows back
 * ordered by position. All three take the lock, and the database is opened only when the first
 * rows are staged.
 */
#include "model/HistoryFileRows.h"

#include <algorithm>
#include <atomic>

#include "foundation/QVRLog.h"
#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteResultSet.h"
#include "foundation/SQLiteStatement.h"
#include "foundation/SQLiteTransaction.h"
#include "model/HistoryEntry.h"

namespace tavi {

namespace {

constexpr char kSchema[] =
    "CREATE TABLE rows (position INTEGER PRIMARY KEY, filename TEXT NOT NULL, "
    "flags INTEGER NOT NULL, patch_size INTEGER NOT NULL, file_size INTEGER NOT NULL, "
    "prepare_time REAL NOT NULL, send_time REAL NOT NULL, mtime INTEGER NOT NULL)";
constexpr char kInsertRow[] =
    "INSERT INTO rows (position, filename, flags, patch_size, file_size, prepare_time, "
    "send_time, mtime) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kInOrder[] =
    "SELECT filename, flags, patch_size, file_size, prepare_time, send_time, mtime FROM rows "
    "ORDER BY position";

// Only the list holds it: no thread can change it any more. The fence makes
// the last owner's writes, released when it dropped its reference, visible.
bool onlyHeldHere(const PreparedFilePtr& record) {
    if (record.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

}  // namespace

HistoryFileRows::HistoryFileRows() = default;

HistoryFileRows::~HistoryFileRows() = default;

// Missing patch info gives zero sizes and mtime, and a missing duration gives 0, which
// backedUpFiles later reads as not done.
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

// Binds six values starting at `first`. stage binds from 3 after position and filename, and
// addEntry binds from 3 after backup id and file id, so both inserts share this column order.
void HistoryFileRows::bindValues(SQLiteStatement& statement, const HistoryFileRow& row,
                                 int first) {
    statement.bindInt64(row.flags, first);
    statement.bindInt64(row.patchSize, first + 1);
    statement.bindInt64(row.fileSize, first + 2);
    statement.bindDouble(row.prepareTime, first + 3);
    statement.bindDouble(row.sendTime, first + 4);
    statement.bindInt64(row.mtime, first + 5);
}

// Positions grow by one under the lock, so ordering by position restores report order. Reporting
// the same record again reuses its entry and adds a position.
void HistoryFileRows::report(const PreparedFilePtr& record) {
    MutexLock guard(lock_);
    Held& held = held_[record.get()];
    held.record = record;
    held.positions.push_back(nextPosition_++);
    if (held_.size() < sweepAt_) return;
    try {
        // sweep erases only after stage returns, so a failure leaves every record held for the
        // next try.
        sweep(false);
    } catch (const SQLiteException& e) {
        QVRLogWarning("Could not stage the history's file rows, keeping them: %s", e.what());
    }
    // With 256 held and 200 still held after the sweep, the next sweep comes at 400. With 10 still
    // held it is back at 256. After a failed sweep with 256 held, the next try waits until 512.
    sweepAt_ = std::max(kFirstSweep, 2 * held_.size());
}

void HistoryFileRows::finish() {
    MutexLock guard(lock_);
    sweep(true);
}

void HistoryFileRows::sweep(bool everything) {
    // Pointers are collected first because erasing from held_ while iterating over it would
    // invalidate the loop.
    std::vector<const Held*> done;
    for (const auto& [key, held] : held_) {
        if (everything || onlyHeldHere(held.record)) done.push_back(&held);
    }
    if (done.empty()) return;
    stage(done);
    // Erasing drops the list's reference, which releases a record that only this list held.
    for (const Held* held : done) held_.erase(held->record.get());
}

void HistoryFileRows::stage(const std::vector<const Held*>& done) {
    if (!db_) open();
    SQLiteTransaction transaction(*db_);
    SQLiteStatement insert = db_->prepareStatement(kInsertRow);
    for (const Held* held : done) {
        // Built once per record and inserted once per position, always with the record's final
        // state.
        const HistoryFileRow row = rowOf(*held->record);
        for (int64_t position : held->positions) {
            insert.bindInt64(position, 1);
            insert.bindString(row.filename, 2);
            bindValues(insert, row, 3);
            insert.executeUpdate();
        }
    }
    insert.finalize();
    transaction.commit();
}

// A private temporary database: SQLite keeps it in its page cache until that is full.
void HistoryFileRows::open() {
    auto db = std::make_unique<SQLiteDatabase>();
    db->openPrivateTemporary();
    // A negative cache_size is in KiB, so the cache is capped near 1 MiB before pages spill to the
    // temporary file.
    db->executeUpdate("PRAGMA cache_size = -1024");
    db->executeQuery("PRAGMA journal_mode = MEMORY");  // answers the mode in a row
    db->executeUpdate(kSchema);
    db_ = std::move(db);
}

void HistoryFileRows::forEach(const std::function<void(const HistoryFileRow&)>& visit) {
    MutexLock guard(lock_);
    // No database means nothing was staged: no report reached a sweep and finish found nothing
    // held or was not called. In that case nothing is visited.
    if (!db_) return;
    SQLiteResultSet rows = db_->executeQuery(kInOrder);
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
