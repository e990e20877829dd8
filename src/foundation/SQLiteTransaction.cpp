/*
 * Begins a transaction on construction and rolls it back on destruction unless commit succeeded.
 * open_ turns false only after the commit statement returns, so a failed commit still leaves the
 * rollback to the destructor.
 */
#include "foundation/SQLiteTransaction.h"

#include <stdexcept>

#include "foundation/QVRLog.h"
#include "foundation/SQLiteException.h"

namespace tavi {

SQLiteTransaction::SQLiteTransaction(SQLiteDatabase& database, Mode mode) : database_(database) {
    database_.executeUpdate(mode == Mode::Immediate ? "begin immediate transaction"
                                                    : "begin transaction");
}

SQLiteTransaction::~SQLiteTransaction() {
    if (!open_) return;
    try {
        // Autocommit means no transaction is open, because SQLite already ended it, so issuing a
        // rollback would only fail.
        if (sqlite3_get_autocommit(database_.db())) return;
        database_.executeUpdate("rollback transaction");
    } catch (const std::exception& e) {
        QVRLogError("Rollback of %s failed: %s", QVRLogName(database_.path()).c_str(), e.what());
    }
}

void SQLiteTransaction::commit() {
    if (!open_) throw std::logic_error("SQLiteTransaction committed twice");
    database_.executeUpdate("commit transaction");
    open_ = false;
}

}  // namespace tavi
