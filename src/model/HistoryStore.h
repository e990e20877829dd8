#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/HistoryDatabase.h"
#include "model/HistoryEntry.h"

namespace tavi {

// The backup runs recorded in history.db. Dates are stored as 64-bit seconds
// since 1970. Queries and addEntry raise SQLiteException.
class HistoryStore {
  public:
    // history.db in the application-support folder; nullptr (logged) when it
    // cannot be opened.
    static std::unique_ptr<HistoryStore> open();
    static std::unique_ptr<HistoryStore> open(const std::string& path);

    // Newest end first; of runs that ended in the same second, the later one first.
    std::vector<std::shared_ptr<HistoryEntry>> allEntries();
    std::shared_ptr<HistoryEntry> lastEntry();
    std::shared_ptr<HistoryEntry> lastSuccessEntry();
    int count();
    // Stores a finished run with a row per record it gathered, in one transaction.
    void addEntry(const HistoryEntry& entry);

    HistoryDatabase& db() { return *db_; }

  private:
    explicit HistoryStore(std::shared_ptr<HistoryDatabase> db) : db_(std::move(db)) {}

    std::vector<std::shared_ptr<HistoryEntry>> entries(const std::string& sql);
    int64_t fileId(const std::string& filename);

    std::shared_ptr<HistoryDatabase> db_;
};

}  // namespace tavi
