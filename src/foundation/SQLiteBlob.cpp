/*
 * Opens one stored value read-only through SQLite's incremental I/O, giving its length and reading
 * only a prefix; open or read failures raise SQLiteException with the connection's message.
 */
#include "foundation/SQLiteBlob.h"

#include <algorithm>

#include "foundation/SQLiteException.h"

namespace tavi {

SQLiteBlob::SQLiteBlob(SQLiteDatabase& database, const std::string& table,
                       const std::string& column, int64_t rowid)
    : db_(database.db()) {
    const int rc = sqlite3_blob_open(db_, "main", table.c_str(), column.c_str(), rowid, 0, &blob_);
    if (rc != SQLITE_OK) {
        // The message is captured before the handle is closed.
        SQLiteException failure(rc, sqlite3_errmsg(db_));
        sqlite3_blob_close(blob_);
        throw failure;
    }
}

SQLiteBlob::~SQLiteBlob() {
    sqlite3_blob_close(blob_);
}

size_t SQLiteBlob::size() const {
    return static_cast<size_t>(sqlite3_blob_bytes(blob_));
}

std::string SQLiteBlob::head(size_t count) const {
    // With count 10 and a 4-byte value, 4 bytes are read; with count 0, none are.
    std::string bytes(std::min(count, size()), '\0');
    const int rc = sqlite3_blob_read(blob_, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (rc != SQLITE_OK) throw SQLiteException(rc, sqlite3_errmsg(db_));
    return bytes;
}

}  // namespace tavi
