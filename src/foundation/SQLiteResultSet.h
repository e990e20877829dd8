#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/SQLiteStatement.h"
#include "foundation/SQLiteValue.h"
#include "runtime/Bytes.h"

namespace tavi {

// The rows of one query, positioned before its first row: call nextRow() before reading each
// row, the first one included. Used only on the thread that made it. Column indexes are 0-based.
class SQLiteResultSet {
  public:
    // `first`: the first step was already taken and its row not yet handed out. `ownsStmt`:
    // ending finalises the statement; otherwise it only resets it for its statement object.
    SQLiteResultSet(sqlite3* db, SQLiteStatementHandle stmt, bool eof, bool first, bool ownsStmt);
    ~SQLiteResultSet();
    SQLiteResultSet(SQLiteResultSet&& other) noexcept = default;
    SQLiteResultSet& operator=(SQLiteResultSet&& other) noexcept;
    SQLiteResultSet(const SQLiteResultSet&) = delete;
    SQLiteResultSet& operator=(const SQLiteResultSet&) = delete;

    // False at the end, where the statement is let go; a further call raises SQLITE_MISUSE.
    bool nextRow();
    bool eof() const { return eof_; }
    int columnCount() const { return cols_; }
    void finalize();
    void setOwnsStmt(bool ownsStmt) { ownsStmt_ = ownsStmt; }

    // Raises code 2 "Column not found" for an unknown name; a later column of a name wins.
    int indexForColumn(std::string_view name) const;
    // SQLite's storage class: 1 integer, 2 float, 3 text, 4 blob, 5 null.
    int columnTypeForIndex(int index) const;
    bool indexIsNull(int index) const;
    bool columnIsNull(std::string_view name) const;

    // Index forms raise code 3 for an index outside the columns.
    int32_t intForIndex(int index, int32_t nullValue = 0) const;
    int32_t intForColumn(std::string_view name, int32_t nullValue = 0) const;
    int64_t longLongForIndex(int index, int64_t nullValue = 0) const;
    int64_t longLongForColumn(std::string_view name, int64_t nullValue = 0) const;
    uint64_t unsignedLongLongForIndex(int index, uint64_t nullValue = 0) const;
    uint64_t unsignedLongLongForColumn(std::string_view name, uint64_t nullValue = 0) const;
    double doubleForIndex(int index, double nullValue = 0.0) const;
    double doubleForColumn(std::string_view name, double nullValue = 0.0) const;
    // NULL reads as false.
    bool boolForIndex(int index) const;
    bool boolForColumn(std::string_view name) const;
    std::optional<std::string> stringForIndex(int index) const;
    std::optional<std::string> stringForColumn(std::string_view name) const;
    std::optional<Bytes> dataForIndex(int index) const;
    std::optional<Bytes> dataForColumn(std::string_view name) const;
    std::optional<SQLiteDate> dateForIndex(int index) const;
    std::optional<SQLiteDate> dateForColumn(std::string_view name) const;

  private:
    sqlite3_stmt* stmtForGetter(int index) const;
    // `read`'s value of the column, or `nullValue` when it holds NULL.
    template <typename T, typename Read>
    T valueOr(int index, T nullValue, Read read) const;
    sqlite3_stmt* requireStmt() const;
    // Lets go of the statement without looking at SQLite's answer.
    void release() noexcept;

    sqlite3* db_;
    SQLiteStatementHandle stmt_;
    bool eof_;
    bool first_;
    int cols_;
    bool ownsStmt_;
    mutable std::map<std::string, int, std::less<>> columnIndexMap_;
};

}  // namespace tavi
