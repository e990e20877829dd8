/*
 * Opens history.db and turns its backups rows into HistoryEntry objects, newest first. It also
 * writes a finished entry: one backups row with the run's totals, then one backup_files row per
 * staged file row. Each of those rows is linked to a shared files row for its name.
 */
#include "model/HistoryStore.h"

#include <chrono>

#include "foundation/AppPaths.h"
#include "foundation/QVRLog.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteTransaction.h"

namespace tavi {

namespace {

// Fractions of a second are dropped, so a stored entry's duration is a whole number of seconds.
int64_t secondsSince1970(HistoryEntry::Date date) {
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<HistoryStore> HistoryStore::open() {
    std::string folder = applicationSupportDirectory();
    if (folder.empty()) {
        QVRLog("Couldn't open database: no application-support folder");
        return nullptr;
    }
    return open(folder + "/" + HistoryDatabase::kFileName);
}

// Only SQLiteException is turned into nullptr. On success the new store takes the opened database.
std::unique_ptr<HistoryStore> HistoryStore::open(const std::string& path) {
    try {
        auto db = std::make_shared<HistoryDatabase>();
        db->open(path, QVRDatabase::kFileMode);
        db->setup();
        return std::unique_ptr<HistoryStore>(new HistoryStore(std::move(db)));
    } catch (const SQLiteException& e) {
        QVRLog("Couldn't open database: %s", e.what());
        return nullptr;
    }
}

// Each entry shares ownership of the database, so it can still load its files after the store is
// gone.
std::vector<std::shared_ptr<HistoryEntry>> HistoryStore::entries(const std::string& sql) {
    std::vector<std::shared_ptr<HistoryEntry>> entries;
    SQLiteResultSet rows = db_->executeQuery(sql);
    while (rows.nextRow()) {
        entries.push_back(std::make_shared<HistoryEntry>(rows, db_));
    }
    return entries;
}

std::vector<std::shared_ptr<HistoryEntry>> HistoryStore::allEntries() {
    return entries("SELECT * FROM backups ORDER BY end_date DESC, id DESC");
}

std::shared_ptr<HistoryEntry> HistoryStore::lastEntry() {
    auto found = entries("SELECT * FROM backups ORDER BY end_date DESC, id DESC LIMIT 1");
    return found.empty() ? nullptr : found.front();
}

std::shared_ptr<HistoryEntry> HistoryStore::lastSuccessEntry() {
    auto found = entries(
        "SELECT * FROM backups WHERE result = 0 ORDER BY end_date DESC, id DESC LIMIT 1");
    return found.empty() ? nullptr : found.front();
}

int HistoryStore::count() {
    return db_->executeScalar("SELECT count(*) FROM backups");
}

// Each filename is stored once across all runs. An existing id is reused; otherwise a new files
// row is inserted and its rowid returned.
int64_t HistoryStore::fileId(const std::string& filename) {
    SQLiteResultSet row = db_->executeQuery("SELECT id FROM files WHERE filename = ?", {filename});
    if (row.nextRow()) {
        return row.longLongForIndex(0);
    }
    db_->executeUpdate("INSERT INTO files (filename) VALUES (?)", {filename});
    return db_->lastRowId();
}

void HistoryStore::addEntry(const HistoryEntry& entry) {
    SQLiteTransaction transaction(*db_);
    db_->executeUpdate(
        "INSERT INTO backups (start_date, end_date, result, files, size, failures) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {secondsSince1970(entry.startDate()), secondsSince1970(entry.endDate()),
         int64_t{entry.result()}, static_cast<int64_t>(entry.files()),
         static_cast<int64_t>(entry.size()), static_cast<int64_t>(entry.failures())});
    // Read right after the insert and before any files row is added, so it is the new backup's id.
    const int64_t backupId = db_->lastRowId();
    SQLiteStatement insert = db_->prepareStatement(
        "INSERT INTO backup_files (backup_id, file_id, flags, patch_size, file_size, "
        "prepare_time, send_time, mtime)  VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    // Rows arrive in report order, and each name is looked up or inserted inside the same
    // transaction.
    entry.forEachFileRow([&](const HistoryFileRow& row) {
        insert.bindInt64(backupId, 1);
        insert.bindInt64(fileId(row.filename), 2);
        HistoryFileRows::bindValues(insert, row, 3);
        insert.executeUpdate();
    });
    transaction.commit();
}

}  // namespace tavi
