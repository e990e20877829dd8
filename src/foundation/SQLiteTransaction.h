#pragma once

#include "foundation/SQLiteDatabase.h"

namespace tavi {

// One transaction on the calling thread's connection, as a scope: it begins on
// construction and rolls back on destruction unless commit() ran. Every
// transaction of the system goes through this guard, so no early return or
// exception can leave a connection inside a transaction.
//
// Construction raises SQLiteException when the transaction cannot begin. A
// failed commit raises (the transaction is still open and the destructor rolls
// it back). SQLite ends a transaction by itself after some failures (a full
// disk, an interrupted write); the destructor then has nothing to roll back. A
// failed rollback cannot raise from a destructor: it is logged at error level,
// because the connection may now hold a transaction that nothing will end.
class SQLiteTransaction {
  public:
    enum class Mode {
        Deferred,   // takes the write lock at the first write
        Immediate,  // takes the write lock at once (read-then-write sequences)
    };

    explicit SQLiteTransaction(SQLiteDatabase& database, Mode mode = Mode::Deferred);
    ~SQLiteTransaction();
    SQLiteTransaction(const SQLiteTransaction&) = delete;
    SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;

    // Raises SQLiteException when SQLite refuses; calling it twice is a logic error.
    void commit();

  private:
    SQLiteDatabase& database_;
    bool open_ = true;
};

}  // namespace tavi
