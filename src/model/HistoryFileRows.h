#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteStatement.h"
#include "model/PreparedFile.h"

namespace tavi {

// What history.db keeps of one file a run handled.
struct HistoryFileRow {
    std::string filename;
    uint32_t flags = 0;
    int64_t patchSize = 0;
    int64_t fileSize = 0;
    double prepareTime = 0;
    double sendTime = 0;
    int64_t mtime = 0;

    bool operator==(const HistoryFileRow&) const = default;
};

// The file rows of the run being recorded, one per report of a record, in
// the order reported. A record's row holds its state at the end of the run,
// yet a first backup of millions of files must not keep every record until
// then: a record that only this list still holds can change no more, so it
// becomes its compact row in a private temporary database, and the record is
// let go. Records the run's threads still hold stay in memory, a few
// thousand at most (the queue between the workers bounds them).
//
// Threading: reports arrive on the run's threads; the lock makes the private
// database's one connection used by one thread at a time. Every SQLite failure raises
// SQLiteException, except in report(), which keeps the records in memory and
// tries again later (the run must not fail because its history could not be
// staged).
class HistoryFileRows {
  public:
    // Records are looked at again once this many are held, and then once
    // twice as many as are still held after the look.
    static constexpr size_t kFirstSweep = 256;

    HistoryFileRows();
    ~HistoryFileRows();
    HistoryFileRows(const HistoryFileRows&) = delete;
    HistoryFileRows& operator=(const HistoryFileRows&) = delete;

    static HistoryFileRow rowOf(const PreparedFile& record);
    // Binds the row's values after its file, flags to mtime, from `first` on.
    static void bindValues(SQLiteStatement& statement, const HistoryFileRow& row, int first);

    void report(const PreparedFilePtr& record) EXCLUDES(lock_);
    // Stages every record still held: the run is over.
    void finish() EXCLUDES(lock_);
    // The staged rows, in the order reported.
    void forEach(const std::function<void(const HistoryFileRow&)>& visit) EXCLUDES(lock_);

  private:
    struct Held {
        PreparedFilePtr record;
        std::vector<int64_t> positions;  // a record reported twice has two rows
    };

    void open() REQUIRES(lock_);
    void sweep(bool everything) REQUIRES(lock_);
    void stage(const std::vector<const Held*>& done) REQUIRES(lock_);

    Mutex lock_;
    // Opened when the first rows are staged.
    std::unique_ptr<SQLiteDatabase> db_ GUARDED_BY(lock_);
    std::unordered_map<const PreparedFile*, Held> held_ GUARDED_BY(lock_);
    int64_t nextPosition_ GUARDED_BY(lock_) = 0;
    size_t sweepAt_ GUARDED_BY(lock_) = kFirstSweep;
};

}  // namespace tavi
