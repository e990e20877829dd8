#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/SQLiteDatabase.h"

namespace tavi {

// One text or blob value of a rowid table, opened in place for reading (SQLite's incremental
// I/O) on the calling thread's connection: its size and its first bytes come without the rest
// being read, however long it is. A SELECT of the value, even through substr(), loads all of it.
class SQLiteBlob {
  public:
    // Raises SQLiteException when there is no such row or column, or the value is not text or
    // a blob.
    SQLiteBlob(SQLiteDatabase& database, const std::string& table, const std::string& column,
               int64_t rowid);
    ~SQLiteBlob();
    SQLiteBlob(const SQLiteBlob&) = delete;
    SQLiteBlob& operator=(const SQLiteBlob&) = delete;

    // In bytes, as stored (text in the database's encoding).
    size_t size() const;
    // The first `count` bytes as stored, or all of them when there are fewer.
    std::string head(size_t count) const;

  private:
    sqlite3* db_;
    sqlite3_blob* blob_ = nullptr;
};

}  // namespace tavi
