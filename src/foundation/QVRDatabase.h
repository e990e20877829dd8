#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/SQLiteDatabase.h"

namespace tavi {

// A database file with a schema version and a fixed opening ritual, setup(): check the file's
// integrity, then run the subclass's ordered upgrade lists until the file reaches the version
// the program expects. Real damage (a file SQLite calls corrupt or not a database, rows from the
// integrity check, a schema the upgrade lists do not fit) goes to the subclass's recovery; a busy
// file or an I/O error is raised to the caller and the file is left alone.
//
// The integrity check reads the whole file. A database that is opened again and again (state.db:
// several times for each call a member makes) checks a file once per process instead: when the
// process first opens it, and again after a setup() of it failed or its owner met an error
// (checkAgainAtNextOpen). Damage done to the file in between is met by SQLite as it reads.
class QVRDatabase : public SQLiteDatabase {
  public:
    // The databases are shared by the service and the applications of the group.
    static constexpr mode_t kFileMode = 0660;
    enum class IntegrityCheck { AtEveryOpen, OncePerProcess };

    // Called by the owner right after open(path, kFileMode), on the owner's thread.
    void setup();
    // The version stored in the file; 0 without a schema_version row.
    int readSchemaVersion();
    // For a file that failed its owner while open: what makes it no longer this database (its
    // schema gone or of another version, or its quick check failing), nothing when it is whole.
    // A failure that is not the file's doing (busy, I/O) is raised.
    std::optional<std::string> damage();
    // The next setup() of the file at `path` checks its integrity, whatever checked it before.
    static void checkAgainAtNextOpen(const std::string& path);

  protected:
    explicit QVRDatabase(std::string className,
                         IntegrityCheck integrityCheck = IntegrityCheck::AtEveryOpen);

    virtual int currentSchemaVersion() const = 0;
    // The commands that bring a file of `version` to a later one, ending with the version they
    // reach in schema_version; empty when there is no way up from `version`.
    virtual std::vector<std::string> commandsToUpgradeFromVersion(int version) const = 0;
    // Runs on the thread that called setup().
    virtual void recoverCorruptDatabase() = 0;

    // Closes the calling thread's connection, deletes the file together with a journal of it
    // (which SQLite would otherwise play into the new file) and reopens it empty.
    void deleteAndReopen();
    // Deletes `file` when it exists; any other failure raises SQLITE_IOERR.
    static void removeIfPresent(const std::string& file);

  private:
    bool integrityCheckPasses();
    void upgradeOrRecover();
    void upgradeToCurrentVersion();
    bool upgradeOneStep(int target);

    std::string className_;
    IntegrityCheck integrityCheck_;
};

}  // namespace tavi
