#include "foundation/SQLiteDump.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "foundation/SQLiteException.h"

namespace tavi {

namespace {

// A dump of the configuration is a few hundred kilobytes at most.
constexpr off_t kMaxDumpSize = 64 * 1024 * 1024;
// The longest value of our tables is a selected path (at most PATH_MAX, 4096 bytes) or a set's
// query; 1 MiB leaves ample room and stops a nested replace() long before it fills memory.
constexpr int kMaxValueLength = 1024 * 1024;
// A dump writes a text with line breaks as replace(replace('...','\r',char(13)),'\n',char(10)),
// four levels deep; twice that leaves room for other forms of the sqlite3 program.
constexpr int kMaxExpressionDepth = 8;

[[noreturn]] void raiseErrno(const std::string& what) {
    throw SQLiteException(SQLITE_IOERR, what + ": " + strerror(errno));
}

bool equalsOneOf(const char* value, std::initializer_list<std::string_view> names) {
    return value && std::find(names.begin(), names.end(), std::string_view(value)) != names.end();
}

int authorizeDumpStatement(void* userData, int action, const char* arg1, const char* arg2,
                           const char* database, const char* /*trigger*/) {
    const auto& tables = *static_cast<const std::set<std::string, std::less<>>*>(userData);
    const bool inMain = equalsOneOf(database, {"main"});
    auto ours = [&](const char* table) { return inMain && table && tables.contains(table); };
    // CREATE TABLE writes its row of the schema table; SQLite itself refuses such writes from
    // any other statement (and the defensive mode keeps writable_schema off).
    auto schema = [&](const char* table) {
        return inMain && equalsOneOf(table, {"sqlite_master", "sqlite_schema"});
    };
    bool allowed = false;
    switch (action) {
        case SQLITE_TRANSACTION:
            allowed = true;
            break;
        case SQLITE_PRAGMA:
            allowed = equalsOneOf(arg1, {"foreign_keys"}) && arg2 != nullptr;
            break;
        case SQLITE_CREATE_TABLE:
            allowed = ours(arg1);
            break;
        case SQLITE_CREATE_INDEX:
            // Only the index that a PRIMARY KEY or UNIQUE column brings with it.
            allowed = arg1 && std::string_view(arg1).starts_with("sqlite_autoindex_") && ours(arg2);
            break;
        case SQLITE_INSERT:
        case SQLITE_READ:
            allowed = ours(arg1) || schema(arg1);
            break;
        case SQLITE_UPDATE:
            allowed = schema(arg1);
            break;
        case SQLITE_FUNCTION:
            // How a dump writes newlines and other control characters inside text.
            allowed = equalsOneOf(arg2, {"replace", "char", "unistr"});
            break;
        default:
            break;
    }
    return allowed ? SQLITE_OK : SQLITE_DENY;
}

int lineOf(const std::string& text, const char* position) {
    const char* start = text.data();
    while (position < start + text.size() && (*position == ' ' || *position == '\n')) ++position;
    return 1 + static_cast<int>(std::count(start, position, '\n'));
}

void replay(sqlite3* db, const std::string& dump) {
    const char* cursor = dump.data();
    const char* end = dump.data() + dump.size();
    while (cursor < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db, cursor, static_cast<int>(end - cursor), &stmt, &tail);
        if (rc == SQLITE_OK && stmt) {
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            }
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        const std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_OK) {
            throw SQLiteException(
                rc, "near line " + std::to_string(lineOf(dump, cursor)) + ": " + message);
        }
        if (tail == cursor) break;
        cursor = tail;
    }
    if (!sqlite3_get_autocommit(db)) {
        throw SQLiteException(SQLITE_CORRUPT, "the dump ends inside its transaction");
    }
}

void removeDatabaseFile(const std::string& path) {
    ::unlink(path.c_str());
    ::unlink((path + "-journal").c_str());
}

}  // namespace

std::optional<std::string> readDumpFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        raiseErrno("Cannot open " + path);
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxDumpSize) {
        ::close(fd);
        throw SQLiteException(SQLITE_TOOBIG, path + " is not a plausible dump");
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            raiseErrno("Cannot read " + path);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return text;
}

void restoreDatabaseFromDump(const std::string& dump, const std::string& path,
                             const std::set<std::string, std::less<>>& tables) {
    removeDatabaseFile(path);
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;
    if (int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr); rc != SQLITE_OK) {
        SQLiteException failure(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        throw failure;
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueLength);
    sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, kMaxExpressionDepth);
    sqlite3_set_authorizer(db, authorizeDumpStatement,
                           const_cast<void*>(static_cast<const void*>(&tables)));
    try {
        replay(db, dump);
    } catch (const SQLiteException&) {
        sqlite3_close_v2(db);
        removeDatabaseFile(path);
        throw;
    }
    sqlite3_set_authorizer(db, nullptr, nullptr);
    if (int rc = sqlite3_close(db); rc != SQLITE_OK) {
        SQLiteException failure(rc, sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        removeDatabaseFile(path);
        throw failure;
    }
}

}  // namespace tavi
