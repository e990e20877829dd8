#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SQLiteManifestDatabase.h"
#include "model/Manifest.h"
#include "model/ManifestStatementCache.h"

namespace tavi {

// The local mirror of the storage server's manifest in manifest.db: every
// version of every file, browsable by backup time. (Its table restoring_files,
// the restore queue of earlier versions, is no longer read or written: any
// member of the group may write it, so each user's queue is a RestoreQueue.
// The service empties it as it starts.)
//
// Epochs: 0 is now (newest version of each live file), -1 the latest content
// of every file, deleted files included, and any other value t the versions
// as of t. Times are stored as their unsigned values in 64-bit columns, so
// versions keep their order after 2038. Each name keeps beside it the backup
// time of its newest version in patches (NULL when it has none there), written
// in the transaction that changes its versions.
//
// Each thread uses its own connection; the SQL function HasAdditionalSlash is
// registered on every connection. Queries raise SQLiteException.
class SQLiteManifest : public Manifest {
  public:
    // One entry of a folder listing.
    struct DirectoryEntry {
        std::string name;  // relative to the folder
        int64_t fileSize;
        uint64_t attributes;

        bool operator==(const DirectoryEntry&) const = default;
    };

    static constexpr char kFileName[] = "manifest.db";

    // manifest.db in the application-support folder; nothing (logged) without
    // that folder.
    static std::optional<std::string> defaultPath();
    // The file at defaultPath(); nullptr (logged) when it cannot be opened.
    static std::unique_ptr<SQLiteManifest> defaultManifest();
    static std::unique_ptr<SQLiteManifest> open(const std::string& path);
    ~SQLiteManifest() override;

    // For the backup run's own queries and for interrupting a query.
    SQLiteManifestDatabase& db() { return *db_; }

    // Replaces the contents with a text manifest in one transaction: on any
    // error the previous contents stay and the SQLiteException reaches the
    // caller; true once committed. A name that is not UTF-8 is kept with its bytes.
    // Of two versions of a file with the same backup time the later line is kept;
    // of two listings of one UTF-8 name, or two values of one user key, the later one.
    // The listings of a name that is not UTF-8 (raw bytes from an earlier version and the
    // encoded form) are one file: all their versions, the newest current.
    bool import(std::string_view text);
    // Empties the manifest; failures are logged.
    void clear() override;
    // Deletes the rows an earlier version left in restoring_files (the table stays, as the
    // schema has it); how many there were. Failures are logged.
    int removeEarlierRestoreQueue();
    bool saveToFile(const std::string&) override { return false; }

    // Records the versions of acknowledged files in one transaction; a file
    // coming back from deletion takes its history back, a deleted file takes
    // its history along. False (logged, rolled back) on a database error.
    bool addFiles(const PreparedFileList& files) override;
    // Advances "_hash": SHA-1 over the current hash, then each record's
    // server-side name and content hash.
    void updateRunningHash(const PreparedFileList& files) override;
    // The commit of a batch the server accepted: advances the running hash
    // and records the versions in one transaction, so the local hash never
    // matches the server's while the batch's versions are missing. False
    // (logged, nothing changed) on a database error.
    bool addFilesAdvancingRunningHash(const PreparedFileList& files);

    std::shared_ptr<PatchInfo> patchInfo(const std::string& name, int64_t epoch) override;
    using Manifest::hasFile;
    bool hasFile(const std::string& name, int64_t epoch) override;
    uint32_t modifiedTime(const std::string& name) override;
    int64_t fileSize(const std::string& name) override;
    using Manifest::fileCount;
    using Manifest::totalSize;
    int64_t fileCount(int64_t epoch) override;
    int64_t totalSize(int64_t epoch) override;

    // Direct children of a folder (with or without its final "/").
    std::vector<DirectoryEntry> filesForDirectory(const std::string& folder, int64_t epoch);
    // Names of the subfolders of a folder, each once.
    std::vector<std::string> subDirectoryNamesForDirectory(const std::string& folder,
                                                           int64_t epoch);
    // Adds the files below a folder, at any depth, and their bytes; the bytes are held at the
    // limits of int64_t (addSizes) rather than wrap.
    void totalSizeAndFileCount(int64_t& totalSize, int32_t& fileCount, const std::string& folder,
                               int64_t epoch);
    // Backup times of every non-empty "simple.map" version, newest first.
    std::vector<int64_t> epochsWithSimpleMaps();

    void setUserValue(const std::string& value, const std::string& key) override;
    using Manifest::userValueForKey;
    std::optional<std::string> userValueForKey(const std::string& key,
                                               std::optional<std::string> defaultValue) override;

    // The SQL function HasAdditionalSlash(start, name): the 1-based position
    // of the first "/" in name from the 0-based position start on, or 0;
    // positions count characters, as SUBSTR does.
    static void hasAdditionalSlash(sqlite3_context* context, int argc, sqlite3_value** argv);
    // The aggregate SQL function SizeTotal(size): the sum by addSizes, 0 for no rows. SQLite's
    // SUM would raise on overflow instead.
    static void sizeTotalStep(sqlite3_context* context, int argc, sqlite3_value** argv);
    static void sizeTotalFinal(sqlite3_context* context);

  private:
    // The in-memory copy fills a plain manifest's maps, never the database: kept out of reach
    // here, and named so that import(text) hides nothing.
    using Manifest::import;

    explicit SQLiteManifest(std::unique_ptr<SQLiteManifestDatabase> db);

    int64_t fileId(const std::string& name);
    void addFile(const PreparedFile& file);
    // Records the versions, and the running hash when one is given, in one transaction.
    bool addFilesInTransaction(const PreparedFileList& files,
                               const std::optional<std::string>& runningHash);
    std::string runningHashAfter(const PreparedFileList& files);
    void vacuumIfWorthwhile();
    // After an import of `listings` file listings: drops the versions of listings that a later
    // one of the same name replaced (nothing to do when every name was listed once).
    void dropReplacedListings(int64_t listings);
    void totalsOver(int64_t epoch, const std::string* folder, int64_t& total, int64_t& count);

    std::unique_ptr<SQLiteManifestDatabase> db_;
    ManifestStatementCache statements_;
};

}  // namespace tavi
