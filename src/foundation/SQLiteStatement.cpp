/*
 * Wraps one compiled statement: it binds parameters, runs updates and starts queries whose rows
 * SQLiteResultSet walks. The statement pointer sits in a shared heap box, so a result set can
 * outlive or share the statement. Whoever finalises it leaves nullptr in the box, and the box's
 * deleter finalises whatever remains once the last holder goes. Each failed SQLite call raises
 * SQLiteException carrying the connection's latest error message.
 */
#include "foundation/SQLiteStatement.h"

#include <chrono>
#include <string>
#include <utility>

#include "foundation/SQLiteException.h"
#include "foundation/SQLiteResultSet.h"

namespace tavi {

namespace {

// Finalising a null statement does nothing in SQLite, so a box that was already emptied is only
// freed.
SQLiteStatementHandle makeHandle(sqlite3_stmt* stmt) {
    return SQLiteStatementHandle(new sqlite3_stmt*(stmt), [](sqlite3_stmt** box) {
        sqlite3_finalize(*box);
        delete box;
    });
}

}  // namespace

SQLiteStatement::SQLiteStatement(sqlite3* db, sqlite3_stmt* stmt)
    : db_(db), handle_(makeHandle(stmt)) {}

SQLiteStatement::~SQLiteStatement() {
    try {
        finalize();
    } catch (const SQLiteException&) {
        // The statement is destroyed all the same; its last error is of no use here.
    }
}

SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : db_(other.db_), handle_(std::move(other.handle_)) {}

// The old statement is finalised at once and nulled in its box, so a result set still sharing it
// fails with misuse instead of stepping it. The result code is ignored because this is noexcept.
SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
    if (this != &other) {
        if (handle_) sqlite3_finalize(std::exchange(*handle_, nullptr));
        db_ = other.db_;
        handle_ = std::move(other.handle_);
    }
    return *this;
}

sqlite3_stmt* SQLiteStatement::requireStmt() const {
    if (!handle_ || !*handle_) {
        throw SQLiteException(SQLITE_MISUSE, sqlite3_errstr(SQLITE_MISUSE));
    }
    return *handle_;
}

void SQLiteStatement::raise(int code) const {
    throw SQLiteException(code, sqlite3_errmsg(db_));
}

void SQLiteStatement::bindInt(int32_t value, int index) {
    if (int rc = sqlite3_bind_int(requireStmt(), index, value); rc != SQLITE_OK) raise(rc);
}

void SQLiteStatement::bindInt64(int64_t value, int index) {
    if (int rc = sqlite3_bind_int64(requireStmt(), index, value); rc != SQLITE_OK) raise(rc);
}

void SQLiteStatement::bindDouble(double value, int index) {
    if (int rc = sqlite3_bind_double(requireStmt(), index, value); rc != SQLITE_OK) raise(rc);
}

void SQLiteStatement::bindBool(bool value, int index) {
    bindInt(value ? 1 : 0, index);
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the view only needs to live through this call.
// The explicit length means no terminating NUL is needed.
void SQLiteStatement::bindString(std::string_view value, int index) {
    // data() of an empty view may be null, which SQLite would take for NULL.
    const char* text = value.empty() ? "" : value.data();
    int rc = sqlite3_bind_text64(requireStmt(), index, text, value.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    if (rc != SQLITE_OK) raise(rc);
}

void SQLiteStatement::bindNull(int index) {
    if (int rc = sqlite3_bind_null(requireStmt(), index); rc != SQLITE_OK) raise(rc);
}

void SQLiteStatement::bindBlob(const void* bytes, size_t length, int index) {
    // A null pointer would bind NULL; an empty blob must stay an empty blob.
    static const char kEmpty = 0;
    const void* data = length == 0 ? &kEmpty : bytes;
    // SQLITE_TRANSIENT copies the bytes, so the caller's buffer may go right after the call.
    int rc = sqlite3_bind_blob64(requireStmt(), index, data, length, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) raise(rc);
}

void SQLiteStatement::bindData(const Bytes& data, int index) {
    bindBlob(data.data(), data.size(), index);
}

void SQLiteStatement::bindDate(SQLiteDate date, int index) {
    using Seconds = std::chrono::duration<double>;
    bindDouble(std::chrono::duration_cast<Seconds>(date.time_since_epoch()).count(), index);
}

void SQLiteStatement::bindObject(const SQLiteValue& value, int index) {
    switch (value.kind()) {
        case SQLiteValue::Kind::Null:
            return bindNull(index);
        case SQLiteValue::Kind::Bool:
            return bindBool(value.asBool(), index);
        case SQLiteValue::Kind::Int32:
            return bindInt(value.asInt32(), index);
        case SQLiteValue::Kind::Int64:
            return bindInt64(value.asInt64(), index);
        case SQLiteValue::Kind::Double:
            return bindDouble(value.asDouble(), index);
        case SQLiteValue::Kind::Text:
            return bindString(value.asText(), index);
        case SQLiteValue::Kind::Blob:
            return bindData(value.asBlob(), index);
        case SQLiteValue::Kind::Date:
            return bindDate(value.asDate(), index);
    }
}

// Values bind in order: values[0] goes to parameter 1. A statement with two parameters given three
// values raises "Statement takes 2 arguments, 3 given" before anything is bound.
void SQLiteStatement::bindObjects(const std::vector<SQLiteValue>& values) {
    const int count = paramCount();
    if (values.size() != static_cast<size_t>(count)) {
        throw SQLiteException(SQLITE_RANGE, "Statement takes " + std::to_string(count) +
                                                " arguments, " + std::to_string(values.size()) +
                                                " given");
    }
    for (int i = 0; i < count; ++i) bindObject(values[i], i + 1);
}

int SQLiteStatement::paramCount() const {
    return sqlite3_bind_parameter_count(requireStmt());
}

// If resetting after a failed step also fails, the reset's code is raised in place of the step's.
// sqlite3_changes reports the latest completed INSERT, UPDATE or DELETE on the connection, so
// other statements return an earlier count.
int SQLiteStatement::executeUpdate() {
    sqlite3_stmt* stmt = requireStmt();
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
        SQLiteException failure(rc, sqlite3_errmsg(db_));
        if (int resetRc = sqlite3_reset(stmt); resetRc != SQLITE_OK) raise(resetRc);
        throw failure;
    }
    if (int rc2 = sqlite3_reset(stmt); rc2 != SQLITE_OK) raise(rc2);
    return sqlite3_changes(db_);
}

SQLiteResultSet SQLiteStatement::executeQuery() {
    sqlite3_stmt* stmt = requireStmt();
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        // The reset reports the statement's own error code.
        const int code = sqlite3_reset(stmt);
        raise(code != SQLITE_OK ? code : rc);
    }
    // The result set shares the box without owning it, so its end only resets the statement.
    // SQLITE_DONE marks it as empty, and its first nextRow then returns false.
    return SQLiteResultSet(db_, handle_, rc == SQLITE_DONE, true, false);
}

// After this call the statement no longer holds the box, so only the result set finalises it. An
// already finalised statement leaves the result set as it was.
void SQLiteStatement::transferStmtOwnershipToResultSet(SQLiteResultSet& resultSet) {
    if (!handle_ || !*handle_) return;
    resultSet.setOwnsStmt(true);
    handle_.reset();
}

void SQLiteStatement::reset() {
    if (!handle_ || !*handle_) return;
    if (int rc = sqlite3_reset(*handle_); rc != SQLITE_OK) raise(rc);
}

// The handle is dropped before SQLite's code is checked, so the statement counts as finalised even
// when this raises. The destructor relies on that and discards the exception.
void SQLiteStatement::finalize() {
    if (!handle_) return;
    sqlite3_stmt* stmt = std::exchange(*handle_, nullptr);
    handle_.reset();
    if (int rc = sqlite3_finalize(stmt); rc != SQLITE_OK) raise(rc);
}

}  // namespace tavi
