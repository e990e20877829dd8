#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SQLiteResultSet.h"
#include "foundation/SQLiteStatement.h"
#include "foundation/SQLiteValue.h"

namespace tavi {

using SQLiteFunction = void (*)(sqlite3_context*, int, sqlite3_value**);

// One database file with ONE SQLite connection PER THREAD (but see openPrivateTemporary()): a
// thread's first use opens its own connection, kept until the thread ends, close() is called on
// it, or the object goes away.
// Threads are told apart by their thread record's serial, which is never reused. Connections,
// statements and result sets are used only on the thread that opened them; cancelInThread(),
// setBusyTimeout() and the destructor are the only cross-thread operations.
// Every SQLite failure raises SQLiteException. Transactions are scopes of SQLiteTransaction.
class SQLiteDatabase {
  public:
    static constexpr int kDefaultBusyTimeoutMs = 60000;

    SQLiteDatabase();
    virtual ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    // Keeps the path and opens the calling thread's connection to it (replacing one it had).
    // Symbolic links are not followed.
    void open(const std::string& path);
    // open(), then gives the file the permission bits `mode`.
    void open(const std::string& path, mode_t mode);
    // A private temporary database in place of a file: SQLite keeps it in its page cache and
    // spills it to a file of its own that goes when the connection closes. Being private, it
    // has ONE connection for EVERY thread, kept until close() or the object goes: the caller
    // makes sure one thread at a time uses it, its statements and transactions included.
    void openPrivateTemporary();
    std::string path() const;

    // The calling thread's connection, opened on first use.
    sqlite3* db();
    sqlite3* dbForThread(uint64_t threadSerial) const;
    void close();
    // A failed close raises and keeps the connection.
    void closeForThread(uint64_t threadSerial);

    // `args` must match the statement's parameters in number (SQLITE_RANGE otherwise).
    // Returns the number of rows changed; the statement is finalised either way.
    int executeUpdate(std::string_view sql, const std::vector<SQLiteValue>& args = {});
    // The result set owns its statement.
    SQLiteResultSet executeQuery(std::string_view sql, const std::vector<SQLiteValue>& args = {});
    // Column 0 of the first row as a 32-bit integer (NULL reads 0); no row or no column raises
    // code 1 "Invalid scalar query".
    int32_t executeScalar(std::string_view sql, const std::vector<SQLiteValue>& args = {});
    // Compiles the first statement of `sql` on the calling thread's connection.
    SQLiteStatement prepareStatement(std::string_view sql);
    static sqlite3_stmt* prepare(std::string_view sql, sqlite3* handle);

    // Registers a scalar function on the calling thread's connection only (use a connection
    // hook for every connection). False when SQLite refuses it.
    bool createFunction(const std::string& name, int argumentCount, SQLiteFunction function);
    int64_t lastRowId();
    std::string lastErrorMessage();

    // Applies to every open connection and to those opened later.
    void setBusyTimeout(int milliseconds);

    // Attaches `other`'s file on the calling thread's connection; ":memory:" raises code 2.
    void attachDatabase(const SQLiteDatabase& other, const std::string& name);
    // Interrupts the statement running on that thread's connection; it fails with code 9.
    void cancelInThread(uint64_t threadSerial);

    // `hook` runs on the calling thread's open connection at once, then on every connection
    // that a thread opens later, on that thread, before it is used (SQL functions, statement
    // caches). Connections that other threads hold already are not reached.
    void addConnectionOpenedHook(std::function<void(sqlite3*)> hook);

  private:
    struct Connections;

    sqlite3* openConnection(const std::string& path);
    // The calling thread's serial, or the one connection's key of a private temporary database.
    uint64_t connectionKey() const;
    void runOpenedHooks(sqlite3* handle);
    static void closeWhenThreadEnds(const std::shared_ptr<Connections>& connections);

    std::shared_ptr<Connections> connections_;
};

}  // namespace tavi
