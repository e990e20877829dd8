#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteTransaction.h"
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

TEST_F(SQLiteTransactionTest, AFailedRollbackIsLoggedNotSwallowed) {
    StderrCapture capture(root / "capture");
    {
        SQLiteTransaction transaction(db);
        db.executeUpdate("INSERT INTO t VALUES (1)");
        // Ends the transaction behind the guard's back, so its rollback fails.
        db.commit();
    }
    EXPECT_NE(capture.text().find("Rollback of " + (root / "test.db") + " failed"),
              std::string::npos);
}

TEST_F(SQLiteTransactionTest, ACommitTwiceIsALogicError) {
    SQLiteTransaction transaction(db);
    transaction.commit();
    EXPECT_THROW(transaction.commit(), std::logic_error);
}

}  // namespace
}  // namespace tavi
