/*
 * Tests SQLiteDatabase with its statements, result sets and transactions: one connection per
 * thread, a private temporary database shared by all threads, values that go in and come back out,
 * the error codes raised on misuse, cancellation, busy timeouts, functions and open hooks,
 * attaching, file modes, locks and closing. Each TEST_F gets a fresh root holding test.db, opened
 * in SetUp. onOtherThread runs a body on a new thread and returns that thread's serial after it
 * has ended. codeOf turns a thrown SQLiteException into its code, so one table of cases can check
 * many failures.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>

#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteTransaction.h"
#include "runtime/ThreadRecord.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

class SQLiteDatabaseTest : public ::testing::Test {
  protected:
    // Opening here gives the connection of the main test thread; other threads get their own
    // connections on first use.
    void SetUp() override { db.open(root / "test.db"); }

    // Declared before db, so the root and its TAVI_ROOT exist before db is built, and the folder
    // is removed only after db is destroyed.
    ScopedTaviRoot root;
    SQLiteDatabase db;
};

// Runs `body` on a new thread and gives back that thread's serial once it has ended.
template <typename Body>
uint64_t onOtherThread(Body body) {
    uint64_t serial = 0;
    std::thread thread([&] {
        // The serial is read before body runs, so it is set even if body fails an expectation or
        // returns early.
        serial = ThreadRecord::current()->serial();
        body();
    });
    // join orders the thread's writes to serial before the read that returns it.
    thread.join();
    return serial;
}

// Returns -1 when nothing is thrown; exceptions of other types pass through to the test.
int codeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SQLiteException& e) {
        return e.code();
    }
    return -1;
}

TEST_F(SQLiteDatabaseTest, EachThreadHasItsOwnConnectionAndSeesOtherThreadsCommits) {
    db.executeUpdate("CREATE TABLE t (v INTEGER)");
    // db() gives the connection of the calling thread; the other thread's call gives a different
    // one.
    sqlite3* mine = db.db();
    sqlite3* theirs = nullptr;
    const uint64_t serial = onOtherThread([&] {
        theirs = db.db();
        EXPECT_EQ(db.executeScalar("SELECT count(*) FROM t"), 0);
        SQLiteTransaction transaction(db);
        db.executeUpdate("INSERT INTO t VALUES (?)", {7});
        transaction.commit();
        // While the thread still runs, its serial maps to an open connection.
        EXPECT_NE(db.dbForThread(ThreadRecord::current()->serial()), nullptr);
    });
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(db.executeScalar("SELECT v FROM t"), 7);
    // The thread's end closed its connection; ours is untouched.
    EXPECT_EQ(db.dbForThread(serial), nullptr);
    EXPECT_EQ(db.db(), mine);
}

// A private temporary database is one database for every thread: what a thread that has
// since ended wrote, in a transaction, is there for the next; its one connection outlives the
// thread that opened it, and close() ends it.
TEST(SQLiteDatabasePrivateTemporaryTest, OneDatabaseForEveryThread) {
    // Never opened on this thread: openPrivateTemporary runs on a thread that ends before the next
    // one uses the database.
    SQLiteDatabase temporary;
    onOtherThread([&] {
        temporary.openPrivateTemporary();
        temporary.executeUpdate("CREATE TABLE t (v INTEGER)");
    });
    onOtherThread([&] {
        SQLiteTransaction transaction(temporary);
        temporary.executeUpdate("INSERT INTO t VALUES (?)", {7});
        transaction.commit();
    });
    sqlite3* connection = temporary.db();
    EXPECT_EQ(temporary.executeScalar("SELECT v FROM t"), 7);
    // A thread that did not open it still gets that very connection.
    onOtherThread([&] { EXPECT_EQ(temporary.db(), connection); });
    EXPECT_EQ(temporary.path(), "");
    temporary.close();
    // After close every use is misuse, even from the thread that reads it now.
    EXPECT_EQ(codeOf([&] { temporary.db(); }), SQLITE_MISUSE);
}

TEST_F(SQLiteDatabaseTest, TypedValuesRoundTrip) {
    using std::chrono::system_clock;
    // 1234567890500 ms is 1234567890.5 seconds; it is stored as a real, so the integer reading
    // below truncates it to 1234567890.
    const SQLiteDate date = system_clock::time_point(std::chrono::milliseconds(1234567890500));
    const Bytes blob = {0x00, 0xff, 0x10};
    db.executeUpdate("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
    // storedType is what SQLite's typeof() reports, and asInteger is what longLongForIndex reads
    // back from that value.
    struct Case {
        SQLiteValue value;
        const char* storedType;
        int64_t asInteger;
    };
    const Case cases[] = {
        {true, "integer", 1},
        {false, "integer", 0},
        {std::numeric_limits<int32_t>::min(), "integer", std::numeric_limits<int32_t>::min()},
        // Unsigned 32-bit values keep their signed 32-bit reading, as the files always held.
        {uint32_t{0x80000002}, "integer", -2147483646},
        {int64_t{1} << 40, "integer", int64_t{1} << 40},
        {std::numeric_limits<uint64_t>::max(), "integer", -1},
        {2.5, "real", 2},
        {"text", "text", 0},
        {std::string("a\0b", 3), "text", 0},
        {"", "text", 0},
        {blob, "blob", 0},
        {Bytes{}, "blob", 0},
        {date, "real", 1234567890},
        {nullptr, "null", 0},
        {static_cast<const char*>(nullptr), "null", 0},
    };
    // Each value is bound into a row of its own; the INTEGER PRIMARY KEY grows with each insert,
    // so the rows keep the order of cases.
    for (const Case& c : cases) db.executeUpdate("INSERT INTO t (v) VALUES (?)", {c.value});

    SQLiteResultSet rows = db.executeQuery("SELECT v, typeof(v) AS type FROM t ORDER BY id");
    for (const Case& c : cases) {
        ASSERT_TRUE(rows.nextRow());
        SCOPED_TRACE(c.storedType);
        EXPECT_EQ(rows.stringForColumn("type"), c.storedType);
        // The integer reading converts as SQLite does: 2.5 gives 2, text gives 0, and 0x80000002
        // (2147483650) gives 2147483650 - 2^32 = -2147483646.
        EXPECT_EQ(rows.longLongForIndex(0), c.asInteger);
        // Each kind is also read through its own typed getter, which must give back the value that
        // was bound.
        switch (c.value.kind()) {
            case SQLiteValue::Kind::Bool:
                EXPECT_EQ(rows.boolForIndex(0), c.value.asBool());
                break;
            case SQLiteValue::Kind::Int32:
                EXPECT_EQ(rows.intForIndex(0), c.value.asInt32());
                break;
            case SQLiteValue::Kind::Int64:
                // The unsigned getter must agree bit for bit with the signed value, e.g. -1 reads
                // as 2^64 - 1.
                EXPECT_EQ(rows.unsignedLongLongForIndex(0),
                          static_cast<uint64_t>(c.value.asInt64()));
                break;
            case SQLiteValue::Kind::Double:
                EXPECT_EQ(rows.doubleForIndex(0), c.value.asDouble());
                break;
            case SQLiteValue::Kind::Text:
                EXPECT_EQ(rows.stringForIndex(0), c.value.asText());
                break;
            case SQLiteValue::Kind::Blob:
                EXPECT_EQ(rows.dataForIndex(0), c.value.asBlob());
                break;
            case SQLiteValue::Kind::Date:
                EXPECT_EQ(rows.dateForColumn("v"), c.value.asDate());
                break;
            case SQLiteValue::Kind::Null:
                EXPECT_TRUE(rows.indexIsNull(0));
                EXPECT_EQ(rows.columnTypeForIndex(0), SQLITE_NULL);
                // On NULL the numeric getters give back the default passed in, and the optional
                // ones give nullopt.
                EXPECT_EQ(rows.intForIndex(0, -1), -1);
                EXPECT_EQ(rows.longLongForColumn("v", -2), -2);
                EXPECT_EQ(rows.doubleForIndex(0, 1.5), 1.5);
                EXPECT_FALSE(rows.boolForIndex(0));
                EXPECT_EQ(rows.stringForIndex(0), std::nullopt);
                EXPECT_EQ(rows.dataForIndex(0), std::nullopt);
                EXPECT_EQ(rows.dateForIndex(0), std::nullopt);
                break;
        }
    }
    // Once every case has been read, the next step finds no row and the set reports its end.
    EXPECT_FALSE(rows.nextRow());
    EXPECT_TRUE(rows.eof());
}

TEST_F(SQLiteDatabaseTest, MisuseRaisesTheDocumentedCodes) {
    db.executeUpdate("CREATE TABLE schema_version (version INTEGER)");
    db.executeUpdate("CREATE TABLE t (a, b)");
    db.executeUpdate("INSERT INTO t VALUES (1, 2)");
    SQLiteDatabase memory;
    // An in-memory database has no file, which the attach case below relies on.
    memory.open(":memory:");
    struct Case {
        const char* what;
        std::function<void()> action;
        int code;
    };
    const Case cases[] = {
        {"scalar without a row",
         [&] { db.executeScalar("SELECT version FROM schema_version LIMIT 1"); }, 1},
        {"scalar without a column", [&] { db.executeScalar("DELETE FROM t WHERE 0"); }, 1},
        {"update that returns rows", [&] { db.executeUpdate("SELECT * FROM t"); }, SQLITE_ROW},
        {"too few arguments", [&] { db.executeUpdate("INSERT INTO t VALUES (?, ?)", {1}); },
         SQLITE_RANGE},
        {"too many arguments",
         [&] {
             // Two arguments for one placeholder fail even when the statement is run as a query.
             db.executeQuery("SELECT * FROM t WHERE a = ?", {1, 2});
         },
         SQLITE_RANGE},
        {"syntax error", [&] { db.executeUpdate("SELEC 1"); }, SQLITE_ERROR},
        {"getter index = column count",
         [&] {
             auto rows = db.executeQuery("SELECT a, b FROM t");
             rows.nextRow();
             // Two columns give the valid indexes 0 and 1, so 2 is the first one out of range.
             rows.intForIndex(2);
         },
         3},
        {"unknown column name",
         [&] {
             auto rows = db.executeQuery("SELECT a, b FROM t");
             rows.nextRow();
             rows.intForColumn("c");
         },
         2},
        {"type of a column out of range",
         [&] {
             auto rows = db.executeQuery("SELECT a FROM t");
             rows.nextRow();
             rows.columnTypeForIndex(-1);
         },
         2},
        {"attach an in-memory database", [&] { db.attachDatabase(memory, "m"); }, 2},
        {"nextRow after the end",
         [&] {
             // The WHERE 0 query yields no row; the first nextRow returns false, and only a second
             // call is misuse.
             auto rows = db.executeQuery("SELECT a FROM t WHERE 0");
             EXPECT_FALSE(rows.nextRow());
             rows.nextRow();
         },
         SQLITE_MISUSE},
    };
    // Every case runs in turn on the same connection, so one failure must not spoil the next.
    for (const Case& c : cases) {
        EXPECT_EQ(codeOf(c.action), c.code) << c.what;
    }
    // The connection stays usable after every failure.
    EXPECT_EQ(db.executeScalar("SELECT a FROM t"), 1);
}

TEST_F(SQLiteDatabaseTest, ReusedStatementAndResultSetThatOutlivesIt) {
    db.executeUpdate("CREATE TABLE t (v INTEGER)");
    SQLiteStatement insert = db.prepareStatement("INSERT INTO t VALUES (?)");
    for (int i = 1; i <= 3; ++i) {
        // Rebinding the one prepared statement each time; executeUpdate reports one changed row.
        insert.bindObjects({i});
        EXPECT_EQ(insert.executeUpdate(), 1);
    }
    // The table started empty, so the three inserts got rowids 1, 2 and 3.
    EXPECT_EQ(db.lastRowId(), 3);

    // Held outside the block so the result set lives on after the statement that made it is
    // destroyed.
    std::optional<SQLiteResultSet> rows;
    {
        SQLiteStatement select = db.prepareStatement("SELECT v FROM t ORDER BY v");
        rows.emplace(select.executeQuery());
        ASSERT_TRUE(rows->nextRow());
        EXPECT_EQ(rows->intForIndex(0), 1);
    }
    // The statement is gone: the result set reports misuse instead of reading freed memory.
    EXPECT_EQ(codeOf([&] { rows->nextRow(); }), SQLITE_MISUSE);
    EXPECT_EQ(codeOf([&] { rows->intForIndex(0); }), SQLITE_MISUSE);
}

TEST_F(SQLiteDatabaseTest, CancelInThreadInterruptsALongQuery) {
    std::atomic<uint64_t> serial{0};
    std::atomic<bool> done{false};
    std::promise<int> code;
    std::thread worker([&] {
        // Opening the worker's connection before publishing its serial gives cancelInThread a
        // connection to interrupt.
        db.db();
        serial = ThreadRecord::current()->serial();
        // The promise carries the code out of the worker, and done is set only after it holds its
        // value.
        code.set_value(codeOf([&] {
            // The recursive count never ends by itself, so only an interrupt can stop it.
            db.executeScalar(
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                "SELECT count(*) FROM c");
        }));
        done = true;
    });
    while (serial == 0) std::this_thread::yield();
    // An interrupt that lands before the query starts is lost, so repeat until it ends.
    while (!done) {
        // Each round interrupts whatever runs on that thread's connection, then gives the worker
        // time to start the query.
        db.cancelInThread(serial);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker.join();
    EXPECT_EQ(code.get_future().get(), SQLITE_INTERRUPT);
    db.cancelInThread(serial);  // that thread has no connection any more: nothing happens
}

TEST_F(SQLiteDatabaseTest, LockedFileRaisesBusyAfterTheTimeout) {
    db.executeUpdate("CREATE TABLE t (v)");
    SQLiteDatabase other;
    other.open(root / "test.db");
    // The second connection to the same file holds an exclusive lock until its COMMIT.
    other.executeUpdate("BEGIN EXCLUSIVE");
    // With a 20 ms timeout the read gives up with SQLITE_BUSY instead of waiting for the lock.
    db.setBusyTimeout(20);
    EXPECT_EQ(codeOf([&] { db.executeScalar("SELECT count(*) FROM t"); }), SQLITE_BUSY);
    other.executeUpdate("COMMIT");
    EXPECT_EQ(db.executeScalar("SELECT count(*) FROM t"), 0);
}

// A scalar SQL function that returns twice its first argument as a 64-bit integer.
void twice(sqlite3_context* context, int, sqlite3_value** values) {
    sqlite3_result_int64(context, 2 * sqlite3_value_int64(values[0]));
}

TEST_F(SQLiteDatabaseTest, FunctionsReachOnlyConnectionsTheyWereRegisteredOn) {
    EXPECT_TRUE(db.createFunction("twice", 1, twice));
    EXPECT_EQ(db.executeScalar("SELECT twice(21)"), 42);
    // An argument count SQLite refuses makes createFunction return false instead of throwing.
    EXPECT_FALSE(db.createFunction("bad", 1000, twice));
    // The function was added only to the main thread's connection, so the other thread's query
    // fails.
    onOtherThread([&] { EXPECT_EQ(codeOf([&] { db.executeScalar("SELECT twice(1)"); }), 1); });

    // A hook reaches the open connection at once and every later one.
    int calls = 0;
    // The hook runs at once on the connection already open, raising calls to 1, and again on each
    // connection opened later.
    db.addConnectionOpenedHook([&](sqlite3* handle) {
        ++calls;
        sqlite3_create_function_v2(
            handle, "thrice", 1, SQLITE_UTF8, nullptr,
            [](sqlite3_context* c, int, sqlite3_value** v) {
                sqlite3_result_int64(c, 3 * sqlite3_value_int64(v[0]));
            },
            nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(db.executeScalar("SELECT thrice(2)"), 6);
    onOtherThread([&] { EXPECT_EQ(db.executeScalar("SELECT thrice(3)"), 9); });
    // The other thread's new connection ran the hook once more.
    EXPECT_EQ(calls, 2);
}

TEST_F(SQLiteDatabaseTest, AttachedDatabaseIsReadableOnThisConnection) {
    SQLiteDatabase other;
    other.open(root / "other.db");
    other.executeUpdate("CREATE TABLE o (v)");
    other.executeUpdate("INSERT INTO o VALUES ('there')");
    // The file of other is reachable on db's connection under the schema name "other".
    db.attachDatabase(other, "other");
    auto rows = db.executeQuery("SELECT v FROM other.o");
    ASSERT_TRUE(rows.nextRow());
    EXPECT_EQ(rows.stringForIndex(0), "there");
}

TEST_F(SQLiteDatabaseTest, OpenWithModeSetsItAndNeverFollowsALink) {
    SQLiteDatabase shared;
    shared.open(root / "shared.db", 0660);
    struct stat info {};
    ASSERT_EQ(stat((root / "shared.db").c_str(), &info), 0);
    // The mask keeps only the permission bits, so the mode passed to open is what the file has.
    EXPECT_EQ(info.st_mode & 07777, 0660u);

    // The link points at a file that does not exist, so following it would create that file.
    ASSERT_EQ(symlink((root / "elsewhere.db").c_str(), (root / "link.db").c_str()), 0);
    SQLiteDatabase linked;
    EXPECT_EQ(codeOf([&] { linked.open(root / "link.db", 0660); }), SQLITE_CANTOPEN);
    // Refusing the link must also leave no file where it points.
    EXPECT_NE(access((root / "elsewhere.db").c_str(), F_OK), 0);
}

// Whether another process could take the write lock over SQLite's shared-lock bytes of the file,
// that is whether no one (this process included) holds them any more.
bool sharedLockFreeForOtherProcesses(const std::string& path) {
    // The probe runs in a child because F_GETLK does not report locks held by the calling process
    // itself.
    const pid_t child = fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 0x40000002;  // SQLite's shared bytes, after its pending and reserved bytes
        // 510 bytes from that offset make up the whole shared-lock range that is probed.
        probe.l_len = 510;
        // Exit status 1 means no lock conflicts, 0 means one is held, 2 means the file could not
        // be opened or queried.
        _exit(fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 ? (probe.l_type == F_UNLCK ? 1 : 0) : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A status of 2 fails the test, since then nothing was learned about the lock.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// A connection in WAL mode holds a shared lock for its whole life, which stops another process
// that closes its own connection from checkpointing, shrinking the file and removing the log
// under it. Opening one more connection with a mode must leave that lock in place.
TEST_F(SQLiteDatabaseTest, OpenWithModeKeepsTheLocksOfOpenConnections) {
    const std::string path = root / "wal.db";
    SQLiteDatabase first;
    first.open(path, 0600);
    first.executeQuery("PRAGMA journal_mode=WAL").nextRow();
    first.executeUpdate("CREATE TABLE t (v)");
    ASSERT_FALSE(sharedLockFreeForOtherProcesses(path));

    SQLiteDatabase second;
    // A mode different from the first open's is set on the file that the first connection already
    // holds open.
    second.open(path, 0640);
    EXPECT_FALSE(sharedLockFreeForOtherProcesses(path));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(SQLiteDatabaseTest, CloseRefusesWhileAStatementIsAliveAndKeepsTheConnection) {
    db.executeUpdate("CREATE TABLE t (v)");
    {
        SQLiteStatement alive = db.prepareStatement("SELECT v FROM t");
        // A live prepared statement makes close fail with SQLITE_BUSY, and the connection stays
        // open.
        EXPECT_EQ(codeOf([&] { db.close(); }), SQLITE_BUSY);
        EXPECT_NE(db.dbForThread(ThreadRecord::current()->serial()), nullptr);
    }
    // Once the statement is destroyed, close succeeds and the thread has no connection left.
    db.close();
    EXPECT_EQ(db.dbForThread(ThreadRecord::current()->serial()), nullptr);
    // The next use opens a new connection to the same file.
    EXPECT_EQ(db.executeScalar("SELECT count(*) FROM t"), 0);
}

}  // namespace
}  // namespace tavi
