#include "foundation/SQLiteDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "foundation/Mutex.h"
#include "foundation/QVRLog.h"
#include "foundation/SQLiteException.h"
#include "runtime/ThreadRecord.h"

namespace tavi {

namespace {

uint64_t currentSerial() {
    return ThreadRecord::current()->serial();
}

// No thread has it: serials begin at 1.
constexpr uint64_t kSharedConnection = 0;

// For paths where no caller can take an exception: a connection whose statements are still
// alive is then closed as soon as the last of them goes.
void closeQuietly(sqlite3* handle) {
    if (sqlite3_close(handle) == SQLITE_OK) return;
    QVRLogWarning("Could not close database: %s", sqlite3_errmsg(handle));
    sqlite3_close_v2(handle);
}

// Never through a symbolic link. The file belongs to whoever created it, so another user's
// program may not be allowed to change its mode, which is no reason to refuse the database.
// By path, never through a descriptor of our own: closing any descriptor of the file drops every
// lock this process holds on it, and the connections already open (in WAL mode they hold a
// shared lock all along) would then let another process checkpoint and shrink the file, or
// remove its log, under them.
void setFileMode(const std::string& path, mode_t mode) {
    if (path.empty() || path == ":memory:") return;
    struct stat info {};
    if (fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || (info.st_mode & 07777) == mode) {
        return;
    }
    if (fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
        QVRLogWarning("Could not set the mode of %s: %s", QVRLogName(path).c_str(),
                      strerror(errno));
    }
}

}  // namespace

// Shared with the exit hooks of the threads that hold a connection, which may run after the
// database object has gone.
struct SQLiteDatabase::Connections {
    mutable Mutex lock;
    std::string path GUARDED_BY(lock);
    int busyTimeout GUARDED_BY(lock) = kDefaultBusyTimeoutMs;
    // By thread serial. A connection is used only by its thread, but opened, closed and
    // interrupted under the lock, so another thread never meets it half-closed.
    std::map<uint64_t, sqlite3*> dbs GUARDED_BY(lock);
    // A private temporary database: its one connection, at kSharedConnection, serves every thread.
    bool shared GUARDED_BY(lock) = false;
    std::vector<std::function<void(sqlite3*)>> openedHooks GUARDED_BY(lock);

    void closeAtThreadExit(uint64_t serial) EXCLUDES(lock) {
        MutexLock guard(lock);
        auto it = dbs.find(serial);
        if (it == dbs.end()) return;
        closeQuietly(it->second);
        dbs.erase(it);
    }
};

SQLiteDatabase::SQLiteDatabase() : connections_(std::make_shared<Connections>()) {}

SQLiteDatabase::~SQLiteDatabase() {
    MutexLock guard(connections_->lock);
    for (auto& [serial, handle] : connections_->dbs) closeQuietly(handle);
    connections_->dbs.clear();
}

// One exit hook per thread, however many databases the thread uses, so a long-lived thread that
// opens database after database does not pile up hooks.
void SQLiteDatabase::closeWhenThreadEnds(const std::shared_ptr<Connections>& connections) {
    using Registry = std::vector<std::weak_ptr<Connections>>;
    thread_local std::shared_ptr<Registry> registry;
    if (!registry) {
        registry = std::make_shared<Registry>();
        auto record = ThreadRecord::current();
        record->addExitHook([registry = registry, serial = record->serial()] {
            for (auto& weak : *registry) {
                if (auto alive = weak.lock()) alive->closeAtThreadExit(serial);
            }
        });
    }
    std::erase_if(*registry, [](const std::weak_ptr<Connections>& weak) { return weak.expired(); });
    for (auto& weak : *registry) {
        if (weak.lock() == connections) return;
    }
    registry->push_back(connections);
}

sqlite3* SQLiteDatabase::openConnection(const std::string& path) {
    sqlite3* handle = nullptr;
    // One thread at a time uses a connection: the thread that opened it, or the callers of a
    // private temporary database in turn (others only interrupt it, which SQLite allows from
    // any thread), so SQLite's own lock around every call is left out.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        SQLiteException failure(rc, handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        sqlite3_close(handle);
        throw failure;
    }
    return handle;
}

void SQLiteDatabase::open(const std::string& path) {
    closeForThread(connectionKey());
    const uint64_t serial = currentSerial();
    sqlite3* handle = openConnection(path);
    {
        MutexLock guard(connections_->lock);
        connections_->shared = false;
        connections_->path = path;
        sqlite3_busy_timeout(handle, connections_->busyTimeout);
        connections_->dbs[serial] = handle;
    }
    closeWhenThreadEnds(connections_);
    runOpenedHooks(handle);
}

void SQLiteDatabase::open(const std::string& path, mode_t mode) {
    open(path);
    setFileMode(path, mode);
}

void SQLiteDatabase::openPrivateTemporary() {
    closeForThread(connectionKey());
    sqlite3* handle = openConnection("");
    {
        MutexLock guard(connections_->lock);
        connections_->shared = true;
        connections_->path.clear();
        sqlite3_busy_timeout(handle, connections_->busyTimeout);
        connections_->dbs[kSharedConnection] = handle;
    }
    // Not closed when this thread ends: other threads go on using it.
    runOpenedHooks(handle);
}

uint64_t SQLiteDatabase::connectionKey() const {
    MutexLock guard(connections_->lock);
    return connections_->shared ? kSharedConnection : currentSerial();
}

void SQLiteDatabase::runOpenedHooks(sqlite3* handle) {
    std::vector<std::function<void(sqlite3*)>> hooks;
    {
        MutexLock guard(connections_->lock);
        hooks = connections_->openedHooks;
    }
    try {
        for (auto& hook : hooks) hook(handle);
    } catch (...) {
        // Without its hooks the connection is not fit for use; the next use opens a new one.
        connections_->closeAtThreadExit(connectionKey());
        throw;
    }
}

std::string SQLiteDatabase::path() const {
    MutexLock guard(connections_->lock);
    return connections_->path;
}

sqlite3* SQLiteDatabase::db() {
    const uint64_t serial = connectionKey();
    if (sqlite3* handle = dbForThread(serial)) return handle;
    const std::string file = path();
    if (file.empty()) throw SQLiteException(SQLITE_MISUSE, "Database opened without a path");
    open(file);
    return dbForThread(serial);
}

sqlite3* SQLiteDatabase::dbForThread(uint64_t threadSerial) const {
    MutexLock guard(connections_->lock);
    auto it = connections_->dbs.find(threadSerial);
    return it == connections_->dbs.end() ? nullptr : it->second;
}

void SQLiteDatabase::close() {
    closeForThread(connectionKey());
}

void SQLiteDatabase::closeForThread(uint64_t threadSerial) {
    MutexLock guard(connections_->lock);
    auto it = connections_->dbs.find(threadSerial);
    if (it == connections_->dbs.end()) return;
    if (int rc = sqlite3_close(it->second); rc != SQLITE_OK) {
        throw SQLiteException(rc, sqlite3_errmsg(it->second));
    }
    connections_->dbs.erase(it);
}

int SQLiteDatabase::executeUpdate(std::string_view sql, const std::vector<SQLiteValue>& args) {
    SQLiteStatement statement = prepareStatement(sql);
    statement.bindObjects(args);
    const int changes = statement.executeUpdate();
    statement.finalize();
    return changes;
}

SQLiteResultSet SQLiteDatabase::executeQuery(std::string_view sql,
                                             const std::vector<SQLiteValue>& args) {
    SQLiteStatement statement = prepareStatement(sql);
    statement.bindObjects(args);
    SQLiteResultSet resultSet = statement.executeQuery();
    statement.transferStmtOwnershipToResultSet(resultSet);
    return resultSet;
}

int32_t SQLiteDatabase::executeScalar(std::string_view sql, const std::vector<SQLiteValue>& args) {
    SQLiteResultSet resultSet = executeQuery(sql, args);
    if (!resultSet.nextRow() || resultSet.columnCount() == 0) {
        throw SQLiteException(SQLiteException::kInvalidScalarQuery, "Invalid scalar query");
    }
    const int32_t value = resultSet.intForIndex(0);
    resultSet.finalize();
    return value;
}

SQLiteStatement SQLiteDatabase::prepareStatement(std::string_view sql) {
    sqlite3* handle = db();
    return SQLiteStatement(handle, prepare(sql, handle));
}

sqlite3_stmt* SQLiteDatabase::prepare(std::string_view sql, sqlite3* handle) {
    if (sql.size() > INT_MAX) throw SQLiteException(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) throw SQLiteException(rc, sqlite3_errmsg(handle));
    return stmt;
}

bool SQLiteDatabase::createFunction(const std::string& name, int argumentCount,
                                    SQLiteFunction function) {
    return sqlite3_create_function_v2(db(), name.c_str(), argumentCount, SQLITE_UTF8, nullptr,
                                      function, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int64_t SQLiteDatabase::lastRowId() {
    return sqlite3_last_insert_rowid(db());
}

std::string SQLiteDatabase::lastErrorMessage() {
    return sqlite3_errmsg(db());
}

void SQLiteDatabase::setBusyTimeout(int milliseconds) {
    MutexLock guard(connections_->lock);
    connections_->busyTimeout = milliseconds;
    for (auto& [serial, handle] : connections_->dbs) sqlite3_busy_timeout(handle, milliseconds);
}

void SQLiteDatabase::attachDatabase(const SQLiteDatabase& other, const std::string& name) {
    const std::string otherPath = other.path();
    if (otherPath == ":memory:") {
        throw SQLiteException(SQLiteException::kLookupFailed,
                              "Cannot attach to an in-memory database.");
    }
    executeUpdate("ATTACH DATABASE ? AS ?", {otherPath, name});
}

void SQLiteDatabase::cancelInThread(uint64_t threadSerial) {
    // Under the lock, so the connection cannot be closed while it is being interrupted.
    MutexLock guard(connections_->lock);
    auto it = connections_->dbs.find(threadSerial);
    if (it != connections_->dbs.end()) sqlite3_interrupt(it->second);
}

void SQLiteDatabase::addConnectionOpenedHook(std::function<void(sqlite3*)> hook) {
    {
        MutexLock guard(connections_->lock);
        connections_->openedHooks.push_back(hook);
    }
    if (sqlite3* handle = dbForThread(connectionKey())) hook(handle);
}

}  // namespace tavi
