#include "foundation/QVRDatabase.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/QVRLog.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteTransaction.h"

namespace tavi {

namespace {

// What the file itself can cause. Everything else (busy, locked, I/O, full disk, interrupt,
// permissions) says nothing about the file and must never cost its contents.
bool isDamage(int code) {
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

bool upgradeDoesNotFit(int code) {
    return isDamage(code) || code == SQLITE_ERROR || code == SQLITE_CONSTRAINT ||
           code == SQLITE_MISMATCH;
}

}  // namespace

QVRDatabase::QVRDatabase(std::string className) : className_(std::move(className)) {}

void QVRDatabase::setup() {
    if (!integrityCheckPasses()) recoverCorruptDatabase();
    try {
        upgradeToCurrentVersion();
    } catch (const SQLiteException& e) {
        if (!upgradeDoesNotFit(e.code())) throw;
        QVRLogError("Statement failed, attempting to recover: %s", e.what());
        recoverCorruptDatabase();
        // Bring the emptied (or restored) file up now, so the owner never works on a file
        // without tables; a second failure is not the old file's doing and is raised.
        upgradeToCurrentVersion();
    }
}

bool QVRDatabase::integrityCheckPasses() {
    const char* name = className_.c_str();
    try {
        SQLiteResultSet rows = executeQuery("pragma integrity_check");
        if (!rows.nextRow()) {
            QVRLogError("Integrity check failed for %s, attempting to recover", name);
            return false;
        }
        const std::string first = rows.stringForIndex(0).value_or("");
        if (first == "ok") {
            rows.finalize();
            return true;
        }
        QVRLogWarning("Integrity check found problems in %s, attempting to recover", name);
        QVRLogWarning(" --> %s", first.c_str());
        while (rows.nextRow()) {
            QVRLogWarning(" --> %s", rows.stringForIndex(0).value_or("").c_str());
        }
        return false;
    } catch (const SQLiteException& e) {
        if (!isDamage(e.code())) throw;
        QVRLogError("Integrity check failed for %s, attempting to recover: %s", name, e.what());
        return false;
    }
}

int QVRDatabase::readSchemaVersion() {
    try {
        return executeScalar("SELECT version FROM schema_version LIMIT 1");
    } catch (const SQLiteException& e) {
        // No such table (SQLite's generic error) or no row (the layer's code 1).
        if (e.code() == SQLITE_ERROR) return 0;
        throw;
    }
}

void QVRDatabase::upgradeToCurrentVersion() {
    const int target = currentSchemaVersion();
    while (readSchemaVersion() < target) {
        if (!upgradeOneStep(target)) return;
    }
}

// One upgrade list under the write lock. The version is read again inside the transaction, so a
// process that lost the race to create the file finds the winner's tables and does nothing.
// Answers false when another process had done the work.
bool QVRDatabase::upgradeOneStep(int target) {
    SQLiteTransaction transaction(*this, SQLiteTransaction::Mode::Immediate);
    const int version = readSchemaVersion();
    if (version >= target) {
        transaction.commit();
        return false;
    }
    if (version > 0) {
        QVRLogInfo("Upgrading %s from version %i", className_.c_str(), version);
    } else {
        QVRLogInfo("Creating %s", className_.c_str());
    }
    const std::vector<std::string> commands = commandsToUpgradeFromVersion(version);
    for (const std::string& command : commands) executeUpdate(command);
    // A foreign version has no list, and a list must move the file on: either way the
    // file does not fit, and retrying would loop for ever.
    if (commands.empty() || readSchemaVersion() <= version) {
        throw SQLiteException(SQLITE_CORRUPT, "No upgrade from schema version " +
                                                  std::to_string(version) + " of " + className_);
    }
    transaction.commit();
    return true;
}

void QVRDatabase::removeIfPresent(const std::string& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        throw SQLiteException(SQLITE_IOERR, "Could not remove " + file + ": " + strerror(errno));
    }
}

void QVRDatabase::deleteAndReopen() {
    const std::string file = path();
    close();
    removeIfPresent(file);
    removeIfPresent(file + "-journal");
    open(file, kFileMode);
}

}  // namespace tavi
