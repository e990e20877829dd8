#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/SQLiteResultSet.h"
#include "foundation/SQLiteStatement.h"
#include "foundation/SQLiteTransaction.h"
#include "foundation/ScanCacheDatabase.h"
#include "model/ChangeGenerations.h"
#include "model/PreparedFile.h"
#include "model/ReadIdentity.h"

namespace tavi {

class BackupSet;
class SQLiteDatabase;

// Names of a change event's entries and of its two types, kept for log lines and for peers that
// pass them by name.
inline constexpr char ScanCacheUpdateFilenameKey[] = "ScanCacheUpdateFilenameKey";
inline constexpr char ScanCacheUpdateTypeKey[] = "ScanCacheUpdateTypeKey";
inline constexpr char ScanCacheUpdateFilesystemKey[] = "ScanCacheUpdateFilesystemKey";
inline constexpr char ScanCacheUpdateBackupSetKey[] = "ScanCacheUpdateBackupSetKey";
inline constexpr char ScanCacheUpdateSizeKey[] = "ScanCacheUpdateSizeKey";
inline constexpr char ScanCacheUpdateIsDirectoryKey[] = "ScanCacheUpdateIsDirectoryKey";
inline constexpr char ScanCacheUpdateTypeModified[] = "ScanCacheUpdateTypeModified";
inline constexpr char ScanCacheUpdateTypeDeleted[] = "ScanCacheUpdateTypeDeleted";

// One file change for addChangeEvents(), built by the scan-cache updater.
struct ScanCacheChange {
    std::string filename;                  // ScanCacheUpdateFilenameKey: full path
    std::string type;                      // ScanCacheUpdateTypeKey: Modified, Deleted or other
    bool filesystem = false;               // ScanCacheUpdateFilesystemKey: the tree includes it
    std::shared_ptr<BackupSet> backupSet;  // ScanCacheUpdateBackupSetKey: the set holding it
    int64_t size = -1;                     // ScanCacheUpdateSizeKey: -1 when unknown
    bool isDirectory = false;              // ScanCacheUpdateIsDirectoryKey: not used here
};

// The catalogue of every selected file (cache.db): size, dirty mark, whether the selection tree
// includes it, and its links to backup sets. A row stays while the tree or any set holds it.
//
// Threads: any thread may call any member. The catalogue itself has no lock here: writers
// serialise through the service's scan-cache lock. Statements and transactions use the calling
// thread's connection, and cached statements are kept per thread; only the table of those
// per-thread caches is shared, under its own mutex.
//
// Failures: a member that owns its transaction (the batch operations) rolls back, logs and
// answers false. The churn engine's add and remove calls log and answer false inside the
// step's transaction, so one refused path does not undo the step. The rest raise
// SQLiteException to the caller, whose transaction or run decides.
class ScanCache {
  public:
    // The name under which the backup run attaches cache.db to the manifest database.
    static constexpr char kAttachName[] = "scancache";

    // cache.db in the application-support folder; nothing (logged) without that folder.
    static std::optional<std::string> defaultPath();
    // The file at defaultPath(); nullptr when it cannot be opened (logged).
    static std::unique_ptr<ScanCache> open();
    static std::unique_ptr<ScanCache> openAtPath(const std::string& path);
    ~ScanCache();
    ScanCache(const ScanCache&) = delete;
    ScanCache& operator=(const ScanCache&) = delete;

    const std::string& dbPath() const { return dbPath_; }
    // The file was damaged and recreated empty: a full scan is needed.
    bool wasRecreated() const { return db_->wasRecreated(); }
    // For a file that failed a run while open: what makes it no catalogue any more (its schema
    // gone, its check failing), nothing when it is whole. Raises what is not the file's doing.
    std::optional<std::string> damage() { return db_->damage(); }
    // Removes the file and its log from the path, as a clean-up tool would: the next open in
    // this process makes it afresh (OpenDatabases sees it replaced) and asks for a full scan.
    // False (logged) when a part could not be removed.
    bool removeFile();

    // A transaction on the calling thread's connection, for callers that run many single-file
    // calls as one step (the churn engine). Its commit does not wait for the disk: after a
    // power loss the file is consistent but may lack the latest commits; syncCommitted() makes
    // them durable. Raises SQLiteException when it cannot begin.
    SQLiteTransaction transaction();
    // Makes every transaction committed so far on this thread's connection survive a power
    // loss. Raises SQLiteException.
    void syncCommitted();

    // Catalogues a file found by the churn engine, by the tree (no set) or by `set`. An existing
    // row keeps its size, dirty mark and tree mark. No transaction of its own; false on failure.
    bool addFoundFileFromChurn(const std::string& path, int64_t size, const BackupSet* set);
    // Takes the file (and its resource-fork entry) out of the tree (no set) or out of `set`; the
    // row goes only when neither the tree nor any set still holds it. `removedSize` gets the
    // size recorded for the file when it was held by that source, -1 otherwise. No transaction.
    bool removeFoundFileFromChurn(const std::string& path, const BackupSet* set,
                                  int64_t* removedSize = nullptr);
    // Same for every file at or below `folder`, in one statement pair: what an exclusion added
    // to a walk that already recorded files there takes out. No transaction of its own.
    bool removeFoundFilesUnderPath(const std::string& folder, const BackupSet* set);
    // The full paths of the files at or below `folder` (on whole path components).
    std::vector<std::string> enumeratorForFilesUnderPath(std::string_view folder);

    // Links every found file of the set (creating rows as needed) / drops all its links.
    bool addFilesForBackupSet(const BackupSet& set);
    bool removeFilesForBackupSet(const BackupSet& set);
    // Applies the events in one transaction; an event of unknown type is logged and skipped.
    // False (and nothing applied) on any failure.
    bool addChangeEvents(const std::vector<ScanCacheChange>& events);

    // Clears the dirty mark of every record that has a scan-cache id, unless its file changed
    // since the record's content was taken: a change reported since change detection made the
    // record (the row's change generation moved on) or one the prepare worker saw while it read
    // the file. That row stays dirty, and the next run looks at the file again.
    bool markFilesNotDirty(const PreparedFileList& files);
    // The row's change generation (ChangeGenerations), which change detection copies into the
    // record it makes.
    uint64_t changeGeneration(int64_t fileId) const { return generations_->of(fileId); }

    // These two raise SQLiteException on failure.
    void markFilesClean(const std::vector<int64_t>& fileIds);
    void deleteFiles(const std::vector<int64_t>& fileIds);

    // The run's bookkeeping, kept so that an unchanged run reads only what changed: each row's
    // sent mark (the manifest holds a current version of the file) and the paths of sent files
    // that left the catalogue (kept until a run records their deletion), both made against the
    // manifest whose running hash is stored. A forgotten hash makes the next run compare the
    // whole catalogue with the whole manifest and store it again.
    std::optional<std::string> bookkeepingManifestHash();
    // Within the caller's transaction. Raises SQLiteException.
    void setBookkeepingManifestHash(const std::string& manifestHash);
    void setFilesSent(const std::vector<int64_t>& fileIds, bool sent);
    void replaceRemovedPaths(const std::vector<std::string>& paths);
    void forgetRemovedPaths(const std::vector<std::string>& paths);
    // Whether a row of the catalogue holds the path. Raises SQLiteException.
    bool holdsPath(std::string_view path);
    // The file at the path as it was read for its version of `backupTime`: kept by the commit of
    // a sent batch (the record's identity, so that a write after the read leaves the file
    // different from it) or by change detection for a file found unchanged; one path keeps one,
    // that of its version sent last, and none after a recorded deletion. A full scan keeps
    // them. Nothing for a path sent before they were kept, or for another version (a commit cut
    // off after the manifest took the batch). Both raise SQLiteException; keeping is within the
    // caller's transaction.
    std::optional<ReadIdentity> readIdentity(std::string_view path, uint32_t backupTime);
    void keepReadIdentity(std::string_view path, uint32_t backupTime, const ReadIdentity& identity);
    // The commit of a batch the manifest recorded: clears the dirty marks (as markFilesNotDirty),
    // marks sent files sent, takes recorded deletions off the removed paths, and moves the stored
    // hash from the manifest's hash before the batch to its hash after, in one durable
    // transaction. Bookkeeping made against another manifest (or none) stays untrusted, and
    // without a hash after (the manifest could not record the batch) it is forgotten. False
    // (logged) on failure: the stored hash then no longer matches the manifest's.
    bool markFilesSent(const PreparedFileList& files, const std::string& manifestHashBefore,
                       const std::optional<std::string>& manifestHashAfter);

    // Whether a full scan filled the catalogue since it was last emptied: a file made afresh,
    // or one whose scan did not complete, holds part of the selection at best, and a file the
    // manifest holds that is missing here is no sign of a deletion. Raises SQLiteException.
    bool filledByFullScan();
    // Said by a full scan that completed; clear() forgets it. Raises SQLiteException.
    void markFilledByFullScan();

    // Deletes links of vanished files, files that nothing holds and folders without files,
    // when a row or a link went since the last cleanup; true when there was nothing to do.
    bool cleanup();
    // Empties the catalogue and vacuums the file.
    bool clear();

    // File id -> full path of catalogued entries that are now real folders (not links), at
    // most `atMost` of them: a caller that asks whether there is any stops at the first.
    // Only rows without a size, as the updater catalogues folders, are looked at on disk.
    std::map<int64_t, std::string> folders(size_t atMost = SIZE_MAX);
    // Fills unknown sizes (-1) from the disk (lstat); unreadable files stay -1 (logged), and
    // so do folders.
    void addMissingFileSizes();
    // Attaches cache.db to `other` on the calling thread's connection, as `name`.
    void attachFromDatabase(SQLiteDatabase& other, const std::string& name = kAttachName);

    // Both kept up to date in cache.db once counted. Raise SQLiteException.
    int64_t countFiles();
    // Total of the known sizes; unknown sizes (-1) do not count.
    int64_t size();
    // The category map's lines of set members, kept in chunks from one run to the next until
    // membership changes (cache.db's triggers drop them then), so that a run builds them only
    // after a change. Within the caller's transaction; both raise SQLiteException.
    // Gives each kept chunk in order to `chunk` while it answers true; false when none are kept.
    bool readKeptSetMemberLines(const std::function<bool(const Bytes&)>& chunk);
    // Appends a chunk; a build keeps at least one (maybe empty), so that no members are kept too.
    void keepSetMemberLines(std::string_view chunk);

    // Rows (fullpath, size, file_id) of the set; the caller steps through them.
    SQLiteResultSet filesForSet(int32_t setIdent);

    // A reset statement from this thread's cache; callers rebind every parameter.
    SQLiteStatement& preparedStatementForQuery(const std::string& sql);

  private:
    struct Location {
        std::string folder;
        std::string name;
        int64_t folderId = -1;
        int64_t fileId = -1;
    };

    // What one thread keeps: its statements, keyed by SQL text, and the folder it looked up or
    // made last in its open transaction. While the transaction lasts no other connection can
    // take that folder's row away, so the next file of the same folder needs no lookup.
    struct ThreadState {
        std::map<std::string, SQLiteStatement, std::less<>> statements;
        std::string folder;
        int64_t folderId = -1;
        void forgetFolder() { folderId = -1; }
    };

    ScanCache(std::string path, std::unique_ptr<ScanCacheDatabase> db,
              std::shared_ptr<ChangeGenerations> generations);

    // This thread's entry, made on first use.
    ThreadState& threadState() EXCLUDES(cache_->lock);
    SQLiteStatement& statement(ThreadState& state, std::string_view sql);
    // Runs `body` in one transaction, committed and synced: the batch operations stand for
    // changes that nothing would bring back. A `Caught` exception is rolled back, logged as
    // "<failure>: <reason>" and answered with false.
    template <typename Caught, typename Body>
    bool durableBatch(const char* failure, Body body);

    Location locate(std::string_view path);
    int64_t ensureFolder(Location& location);
    // Catalogues one file (see addFoundFileFromChurn); raises SQLiteException.
    void addFile(std::string_view path, int64_t size, const BackupSet* set);
    int64_t folderIdCreatingIfNeeded(ThreadState& state, std::string_view folder);
    void linkFileToSet(int64_t fileId, int32_t setIdent);
    bool fileHeldByAnySet(int64_t fileId);
    void removeOneFromSource(const std::string& path, const BackupSet* set, int64_t* removedSize);
    void applyChange(const ScanCacheChange& event);
    void deleteFileRow(int64_t fileId);
    void clearDirtyMark(const PreparedFile& file);
    // Drops the change generations of rows that went in bulk.
    void forgetGenerationsOfGoneRows();
    int64_t keptTotal(const char* key, const char* countingQuery);
    void recordSentFile(const PreparedFile& file);
    void forgetReadIdentity(std::string_view path);

    // Per-thread state, keyed by thread serial: a statement belongs to one thread's connection
    // and is dropped when that thread ends, before its connection closes. Shared with the
    // threads' exit hooks, which may run after the ScanCache is gone.
    struct StatementCache {
        Mutex lock;
        // Entries come and go under the lock. A thread uses its own entry outside it: only
        // that thread touches it, and a map node does not move.
        std::map<uint64_t, ThreadState> threads GUARDED_BY(lock);
        std::set<uint64_t> threadsWithHooks GUARDED_BY(lock);
    };

    // Set at construction and never replaced; the database keeps one connection per thread.
    ANY_THREAD const std::string dbPath_;
    ANY_THREAD const std::unique_ptr<ScanCacheDatabase> db_;
    ANY_THREAD const std::shared_ptr<StatementCache> cache_;
    // Shared with every ScanCache of this process open on the same file.
    ANY_THREAD const std::shared_ptr<ChangeGenerations> generations_;
};

}  // namespace tavi
