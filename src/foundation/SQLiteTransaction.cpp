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
        database_.rollback();
    } catch (const std::exception& e) {
        QVRLogError("Rollback of %s failed: %s", database_.path().c_str(), e.what());
    }
}

void SQLiteTransaction::commit() {
    if (!open_) throw std::logic_error("SQLiteTransaction committed or rolled back twice");
    database_.commit();
    open_ = false;
}

void SQLiteTransaction::rollback() {
    if (!open_) throw std::logic_error("SQLiteTransaction committed or rolled back twice");
    open_ = false;
    database_.rollback();
}

}  // namespace tavi
