#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "backup/RecordSource.h"
#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteTransaction.h"
#include "model/PreparedFile.h"

namespace tavi {

class RDiffSignature;
class RunTemporaryFolder;

// The records of one backup run, kept on disk in the run's private folder
// rather than in memory, so that a first backup of millions of files holds
// only the records being prepared and sent: change detection adds each record it makes
// (one row of the fields a record has when the run hands it over), the run
// adds the category map's, and the prepare worker takes them back one at a
// time, built afresh, in the run's order: deletions by name, then the records
// with a padded size from the smallest up, then the others (the map), each
// group in the order added, which is the order ChangeDetection::sortRecords
// gives a list. An index keeps that order as rows are added, so nothing is
// sorted in memory. A Patch record's baseline signature stays in memory until
// its record is taken.
//
// It also counts what the progress totals need up front: the files with a
// size and their bytes, and the deletions.
//
// Threading: made, filled and finished on the backup thread; then read by
// one other thread (the prepare worker), never both at once. Every SQLite
// failure raises SQLiteException.
class RunToDoList : public RecordSource {
  public:
    static constexpr char kFileName[] = "records.db";

    // Creates the list's file in `folder`, replacing one of that name.
    explicit RunToDoList(RunTemporaryFolder& folder);

    void add(const PreparedFile& record);
    // Makes the rows added readable by another thread; add() no more.
    void finish();

    uint64_t filesToPrepare() const { return filesToPrepare_; }
    uint64_t bytesToPrepare() const { return bytesToPrepare_; }
    // The fragment bytes that sending every file whole takes (the sent counter's total).
    uint64_t bytesToSend() const { return bytesToSend_; }
    uint64_t removals() const { return removals_; }

    PreparedFilePtr next() override;
    void close() override;

  private:
    void count(const PreparedFile& record);
    PreparedFilePtr recordOfRow();

    SQLiteDatabase db_;
    // Open from the list's making to finish(): the rows go in as one transaction.
    std::optional<SQLiteTransaction> filling_;
    std::optional<SQLiteStatement> insert_;
    std::optional<SQLiteResultSet> rows_;
    std::unordered_map<int64_t, std::shared_ptr<RDiffSignature>> baselines_;  // by row
    uint64_t filesToPrepare_ = 0;
    uint64_t bytesToPrepare_ = 0;
    uint64_t bytesToSend_ = 0;
    uint64_t removals_ = 0;
};

}  // namespace tavi
