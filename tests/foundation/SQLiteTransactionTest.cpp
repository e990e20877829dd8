#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteTransaction.h"
#include "runtime/ThreadRecord.h"
#include "support/StderrCapture.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

class SQLiteTransactionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.open(root / "test.db");
        db.executeUpdate("CREATE TABLE t (v INTEGER)");
    }

    int rows() { return db.executeScalar("SELECT count(*) FROM t"); }

    ScopedTaviRoot root;
    SQLiteDatabase db;
};

TEST_F(SQLiteTransactionTest, CommittedWritesStayAndAThrownStepRollsBack) {
    {
        SQLiteTransaction transaction(db);
        db.executeUpdate("INSERT INTO t VALUES (1)");
        transaction.commit();
    }
    EXPECT_THROW(
        {
            SQLiteTransaction transaction(db, SQLiteTransaction::Mode::Immediate);
            db.executeUpdate("INSERT INTO t VALUES (2)");
            throw std::runtime_error("step failed");
        },
        std::runtime_error);
    EXPECT_EQ(rows(), 1);
    // The connection is out of the transaction: a new one can begin.
    SQLiteTransaction again(db);
    again.commit();
}

// An interrupt that reaches the rollback while a statement still runs leaves the transaction
// open: the guard cannot raise from its destructor, so it must say so.
TEST_F(SQLiteTransactionTest, AFailedRollbackIsLoggedNotSwallowed) {
    StderrCapture capture(root / "capture");
    {
        std::optional<SQLiteResultSet> reading;  // outlives the guard
        SQLiteTransaction transaction(db);
        db.executeUpdate("INSERT INTO t VALUES (1)");
        reading.emplace(db.executeQuery("SELECT v FROM t"));
        ASSERT_TRUE(reading->nextRow());
        db.cancelInThread(ThreadRecord::current()->serial());
    }
    EXPECT_NE(capture.text().find("Rollback of " + (root / "test.db") + " failed"),
              std::string::npos)
        << capture.text();
    EXPECT_EQ(sqlite3_get_autocommit(db.db()), 0) << "the transaction is still open";
    db.executeUpdate("ROLLBACK");
}

// After a full disk or an interrupted write SQLite has rolled back already; that is no failure.
TEST_F(SQLiteTransactionTest, ATransactionThatSQLiteEndedNeedsNoRollback) {
    StderrCapture capture(root / "capture");
    {
        SQLiteTransaction transaction(db);
        db.executeUpdate("INSERT INTO t VALUES (1)");
        db.executeUpdate("ROLLBACK");  // as SQLite does on such failures
    }
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(rows(), 0);
}

TEST_F(SQLiteTransactionTest, ACommitTwiceIsALogicError) {
    SQLiteTransaction transaction(db);
    transaction.commit();
    EXPECT_THROW(transaction.commit(), std::logic_error);
}

}  // namespace
}  // namespace tavi
