#include "foundation/QVRDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/FileIdentity.h"
#include "foundation/Mutex.h"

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

// The files whose check passed in this process, each held by an O_PATH descriptor: the inode
// stays alive, so no other file can come to have its identity, and closing such a descriptor
// never drops the locks SQLite holds on the file. The oldest goes first when the table is full.
class CheckedFiles {
  public:
    static CheckedFiles& instance() {
        static CheckedFiles files;
        return files;
    }
    bool holds(const std::string& path) EXCLUDES(mutex_) {
        const FileIdentity file = FileIdentity::of(path);
        MutexLock guard(mutex_);
        return file.exists() &&
               std::ranges::any_of(held_, [&](const Held& held) { return held.file == file; });
    }
    // Holds the file at `path` from now on; `checked` is what the path named when its check
    // began, and a file put there since is not taken for the one checked.
    void add(const std::string& path, const FileIdentity& checked) EXCLUDES(mutex_) {
        const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (fd < 0) return;
        if (fstat(fd, &info) != 0 || FileIdentity{info.st_dev, info.st_ino} != checked) {
            ::close(fd);
            return;
        }
        MutexLock guard(mutex_);
        dropIf([&](const Held& held) { return held.file == checked; });
        if (held_.size() == kMaxHeld) {
            ::close(held_.front().fd);
            held_.erase(held_.begin());
        }
        held_.push_back({checked, fd});
    }
    void forget(const FileIdentity& file) EXCLUDES(mutex_) {
        MutexLock guard(mutex_);
        dropIf([&](const Held& held) { return held.file == file; });
    }

  private:
    static constexpr size_t kMaxHeld = 4;
    struct Held {
        FileIdentity file;
        int fd;
    };

    template <typename Predicate>
    void dropIf(Predicate drop) REQUIRES(mutex_) {
        std::erase_if(held_, [&](const Held& held) {
            if (!drop(held)) return false;
            ::close(held.fd);
            return true;
        });
    }

    Mutex mutex_;
    std::vector<Held> held_ GUARDED_BY(mutex_);
};

}  // namespace

QVRDatabase::QVRDatabase(std::string className, IntegrityCheck integrityCheck)
    : className_(std::move(className)), integrityCheck_(integrityCheck) {}

void QVRDatabase::checkAgainAtNextOpen(const std::string& path) {
    CheckedFiles::instance().forget(FileIdentity::of(path));
}

void QVRDatabase::setup() {
    const bool once = integrityCheck_ == IntegrityCheck::OncePerProcess;
    CheckedFiles& checked = CheckedFiles::instance();
    const std::string file = path();
    const FileIdentity opened = FileIdentity::of(file);
    try {
        if (!(once && checked.holds(file)) && !integrityCheckPasses()) recoverCorruptDatabase();
        upgradeOrRecover();
    } catch (...) {
        if (once) checkAgainAtNextOpen(file);
        throw;
    }
    if (once) checked.add(file, opened);
}

void QVRDatabase::upgradeOrRecover() {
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

std::optional<std::string> QVRDatabase::damage() {
    try {
        if (const int version = readSchemaVersion(); version != currentSchemaVersion()) {
            return version == 0 ? "its schema is gone"
                                : "its schema is of version " + std::to_string(version);
        }
        SQLiteResultSet rows = executeQuery("pragma quick_check");
        const std::string first = rows.nextRow() ? rows.stringForIndex(0).value_or("") : "";
        if (first == "ok") return std::nullopt;
        return "its check failed: " + first;
    } catch (const SQLiteException& e) {
        if (!isDamage(e.code())) throw;
        return e.reason();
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
