#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/SQLiteValue.h"
#include "runtime/Bytes.h"

namespace tavi {

class SQLiteResultSet;

// The compiled statement, shared by a statement and the result sets it hands out. Finalising
// destroys the statement and leaves nullptr behind, so a result set never reads a statement that
// is gone: it fails with SQLite's misuse code instead.
using SQLiteStatementHandle = std::shared_ptr<sqlite3_stmt*>;

// A compiled statement on one connection, used only on the thread that owns the connection.
// Bind indexes are 1-based. Every SQLite failure raises SQLiteException.
class SQLiteStatement {
  public:
    SQLiteStatement(sqlite3* db, sqlite3_stmt* stmt);
    ~SQLiteStatement();
    SQLiteStatement(SQLiteStatement&& other) noexcept;
    SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    void bindInt(int32_t value, int index);
    void bindInt64(int64_t value, int index);
    void bindDouble(double value, int index);
    // Binds 1 or 0.
    void bindBool(bool value, int index);
    void bindString(std::string_view value, int index);
    void bindNull(int index);
    void bindBlob(const void* bytes, size_t length, int index);
    void bindData(const Bytes& data, int index);
    // Seconds since 1970 as a double.
    void bindDate(SQLiteDate date, int index);
    void bindObject(const SQLiteValue& value, int index);
    // Binds parameters 1..N; a number of values other than paramCount() raises SQLITE_RANGE
    // rather than binding a part or reading past the values.
    void bindObjects(const std::vector<SQLiteValue>& values);
    int paramCount() const;

    // Runs the statement once; anything but "done" (a returned row included) raises. Returns the
    // number of rows changed and leaves the statement reset with its bindings kept.
    int executeUpdate();
    // The first step is taken here; the result set resets (or, once it owns the statement,
    // finalises) the statement when it ends.
    SQLiteResultSet executeQuery();
    void transferStmtOwnershipToResultSet(SQLiteResultSet& resultSet);

    void reset();
    void finalize();

  private:
    sqlite3_stmt* requireStmt() const;
    [[noreturn]] void raise(int code) const;

    sqlite3* db_;
    SQLiteStatementHandle handle_;
};

}  // namespace tavi
