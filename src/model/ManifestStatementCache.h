#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/SQLiteDatabase.h"

namespace tavi {

class ThreadRecord;

// Compiled statements of one database, kept per connection (that is, per
// thread) so that queries run once per file are compiled once per thread.
// A statement is used only on the thread that compiled it; it is reset after
// each use by the SQLite layer, and bindings are replaced on the next use.
// A thread's statements are finalised when the thread ends or the cache goes,
// whichever comes first.
class ManifestStatementCache {
  public:
    explicit ManifestStatementCache(SQLiteDatabase& db);
    ~ManifestStatementCache();
    ManifestStatementCache(const ManifestStatementCache&) = delete;
    ManifestStatementCache& operator=(const ManifestStatementCache&) = delete;

    // The calling thread's statement for sql, compiled on first use.
    SQLiteStatement& statement(const std::string& sql);

  private:
    void forgetWhenThreadEnds(ThreadRecord& thread);

    struct Connection {
        sqlite3* handle = nullptr;
        std::map<std::string, std::unique_ptr<SQLiteStatement>, std::less<>> statements;
    };

    // Shared with the exit hooks of the threads that use the cache: a thread
    // lets go of its statements before its connection is closed.
    struct State {
        std::mutex mutex;
        std::map<uint64_t, Connection> connections;
    };

    SQLiteDatabase& db_;
    std::shared_ptr<State> state_;
};

}  // namespace tavi
