/*
 * Walks the rows of one query and reads typed column values from the current row. executeQuery
 * takes the first step itself and passes `eof` and `first`, so nextRow hands out that row once and
 * steps only from the second call on. The statement box is shared with the SQLiteStatement that
 * made it. At the end the set finalises the statement when it owns it, otherwise only resets it,
 * and then drops its share, so later reads raise SQLITE_MISUSE. Every getter checks the index
 * against the column count and checks for NULL before reading.
 */
#include "foundation/SQLiteResultSet.h"

#include <chrono>
#include <utility>

#include "foundation/SQLiteException.h"

namespace tavi {

// The column count is read once here. An empty handle or a finalised statement gives 0, so every
// later index getter raises as out of bounds.
SQLiteResultSet::SQLiteResultSet(sqlite3* db, SQLiteStatementHandle stmt, bool eof, bool first,
                                 bool ownsStmt)
    : db_(db),
      stmt_(std::move(stmt)),
      eof_(eof),
      first_(first),
      cols_(stmt_ && *stmt_ ? sqlite3_column_count(*stmt_) : 0),
      ownsStmt_(ownsStmt) {}

SQLiteResultSet::~SQLiteResultSet() {
    release();
}

// The statement this set held is reset or finalised before another is taken over. The moved-from
// handle is left empty, so the other set's destructor does nothing to the statement.
SQLiteResultSet& SQLiteResultSet::operator=(SQLiteResultSet&& other) noexcept {
    if (this != &other) {
        release();
        db_ = other.db_;
        stmt_ = std::move(other.stmt_);
        eof_ = other.eof_;
        first_ = other.first_;
        cols_ = other.cols_;
        ownsStmt_ = other.ownsStmt_;
        columnIndexMap_ = std::move(other.columnIndexMap_);
    }
    return *this;
}

// The handle is empty after this set ends, and the box holds nullptr once the statement was
// finalised elsewhere. Either way a read raises instead of touching a destroyed statement.
sqlite3_stmt* SQLiteResultSet::requireStmt() const {
    if (!stmt_ || !*stmt_) throw SQLiteException(SQLITE_MISUSE, sqlite3_errstr(SQLITE_MISUSE));
    return *stmt_;
}

// Exchanging the pointer out of the shared box before finalising means the box's deleter and any
// other holder later find nullptr rather than a freed statement. A statement that is not owned is
// only reset, so it can run again.
void SQLiteResultSet::release() noexcept {
    if (!stmt_) return;
    if (*stmt_) {
        if (ownsStmt_) {
            sqlite3_finalize(std::exchange(*stmt_, nullptr));
        } else {
            sqlite3_reset(*stmt_);
        }
    }
    stmt_.reset();
}

// For a query with two rows, call 1 returns the row executeQuery stepped to and call 2 steps to
// row 2. Call 3 gets SQLITE_DONE, ends the statement and returns false. Call 4 finds the handle
// empty and raises SQLITE_MISUSE.
bool SQLiteResultSet::nextRow() {
    if (first_) {
        first_ = false;
        if (!eof_) return true;
        finalize();
        return false;
    }
    sqlite3_stmt* stmt = requireStmt();
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
        eof_ = true;
        finalize();
        return false;
    }
    // The message is taken before release resets or finalises the statement, so it describes the
    // failed step.
    SQLiteException failure(rc, sqlite3_errmsg(db_));
    release();
    throw failure;
}

// Unlike release, this raises SQLite's answer, after the handle is already dropped, so calling it
// a second time does nothing.
void SQLiteResultSet::finalize() {
    if (!stmt_) return;
    sqlite3_stmt* stmt = *stmt_;
    int rc = SQLITE_OK;
    if (stmt) {
        if (ownsStmt_) {
            *stmt_ = nullptr;
            rc = sqlite3_finalize(stmt);
        } else {
            rc = sqlite3_reset(stmt);
        }
    }
    stmt_.reset();
    if (rc != SQLITE_OK) throw SQLiteException(rc, sqlite3_errmsg(db_));
}

// The name map is filled on the first lookup from the live statement. A repeated name keeps its
// last index, and the transparent comparator lets a string_view be looked up without building a
// string.
int SQLiteResultSet::indexForColumn(std::string_view name) const {
    if (columnIndexMap_.empty() && stmt_ && *stmt_) {
        for (int i = 0; i < cols_; ++i) {
            if (const char* column = sqlite3_column_name(*stmt_, i)) columnIndexMap_[column] = i;
        }
    }
    auto it = columnIndexMap_.find(name);
    if (it == columnIndexMap_.end()) {
        throw SQLiteException(SQLiteException::kLookupFailed, "Column not found");
    }
    return it->second;
}

// An out-of-range index raises kLookupFailed here, whereas the typed getters raise
// kGetterOutOfBounds.
int SQLiteResultSet::columnTypeForIndex(int index) const {
    if (index < 0 || index >= cols_) {
        throw SQLiteException(SQLiteException::kLookupFailed, "Index out of bounds");
    }
    return sqlite3_column_type(requireStmt(), index);
}

sqlite3_stmt* SQLiteResultSet::stmtForGetter(int index) const {
    if (index < 0 || index >= cols_) {
        throw SQLiteException(SQLiteException::kGetterOutOfBounds,
                              "Index out of bounds/Column not found");
    }
    return requireStmt();
}

bool SQLiteResultSet::indexIsNull(int index) const {
    return sqlite3_column_type(stmtForGetter(index), index) == SQLITE_NULL;
}

bool SQLiteResultSet::columnIsNull(std::string_view name) const {
    return indexIsNull(indexForColumn(name));
}

// SQLite's column readers return 0 or null for NULL, so the storage class is checked first. For
// example, intForColumn("size", -1) returns -1 for a NULL size.
template <typename T, typename Read>
T SQLiteResultSet::valueOr(int index, T nullValue, Read read) const {
    sqlite3_stmt* stmt = stmtForGetter(index);
    if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return nullValue;
    return read(stmt, index);
}

int32_t SQLiteResultSet::intForIndex(int index, int32_t nullValue) const {
    return valueOr(index, nullValue, sqlite3_column_int);
}

int32_t SQLiteResultSet::intForColumn(std::string_view name, int32_t nullValue) const {
    return intForIndex(indexForColumn(name), nullValue);
}

int64_t SQLiteResultSet::longLongForIndex(int index, int64_t nullValue) const {
    return valueOr(index, nullValue, sqlite3_column_int64);
}

int64_t SQLiteResultSet::longLongForColumn(std::string_view name, int64_t nullValue) const {
    return longLongForIndex(indexForColumn(name), nullValue);
}

// The stored bits are reinterpreted, so a stored -1 reads as 18446744073709551615.
uint64_t SQLiteResultSet::unsignedLongLongForIndex(int index, uint64_t nullValue) const {
    return valueOr(index, nullValue, [](sqlite3_stmt* stmt, int i) {
        return static_cast<uint64_t>(sqlite3_column_int64(stmt, i));
    });
}

uint64_t SQLiteResultSet::unsignedLongLongForColumn(std::string_view name,
                                                    uint64_t nullValue) const {
    return unsignedLongLongForIndex(indexForColumn(name), nullValue);
}

double SQLiteResultSet::doubleForIndex(int index, double nullValue) const {
    return valueOr(index, nullValue, sqlite3_column_double);
}

double SQLiteResultSet::doubleForColumn(std::string_view name, double nullValue) const {
    return doubleForIndex(indexForColumn(name), nullValue);
}

// There is no NULL check here: SQLite reads NULL as integer 0, so NULL gives false.
bool SQLiteResultSet::boolForIndex(int index) const {
    return sqlite3_column_int64(stmtForGetter(index), index) != 0;
}

bool SQLiteResultSet::boolForColumn(std::string_view name) const {
    return boolForIndex(indexForColumn(name));
}

std::optional<std::string> SQLiteResultSet::stringForIndex(int index) const {
    return valueOr<std::optional<std::string>>(index, std::nullopt, [](sqlite3_stmt* stmt, int i) {
        // The text is fetched before its length, so the byte count is that of the text returned.
        // The explicit length keeps any embedded NUL bytes.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        const int length = sqlite3_column_bytes(stmt, i);
        return text ? std::string(text, length) : std::string();
    });
}

std::optional<std::string> SQLiteResultSet::stringForColumn(std::string_view name) const {
    return stringForIndex(indexForColumn(name));
}

std::optional<Bytes> SQLiteResultSet::dataForIndex(int index) const {
    // NULL has already returned nullopt by this point, so an empty blob comes back as an engaged,
    // empty Bytes.
    return valueOr<std::optional<Bytes>>(index, std::nullopt, [](sqlite3_stmt* stmt, int i) {
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
        const int length = sqlite3_column_bytes(stmt, i);
        // A zero-length blob comes back as a null pointer.
        return bytes ? Bytes(bytes, bytes + length) : Bytes();
    });
}

std::optional<Bytes> SQLiteResultSet::dataForColumn(std::string_view name) const {
    return dataForIndex(indexForColumn(name));
}

std::optional<SQLiteDate> SQLiteResultSet::dateForIndex(int index) const {
    return valueOr<std::optional<SQLiteDate>>(index, std::nullopt, [](sqlite3_stmt* stmt, int i) {
        // This is the inverse of bindDate. The double seconds are rounded to the nearest clock
        // tick rather than truncated.
        const std::chrono::duration<double> seconds(sqlite3_column_double(stmt, i));
        return SQLiteDate(std::chrono::round<SQLiteDate::duration>(seconds));
    });
}

std::optional<SQLiteDate> SQLiteResultSet::dateForColumn(std::string_view name) const {
    return dateForIndex(indexForColumn(name));
}

}  // namespace tavi
