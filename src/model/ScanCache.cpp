#include "model/ScanCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/AppPaths.h"
#include "foundation/QVRLog.h"
#include "foundation/ResourceFork.h"
#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteException.h"
#include "foundation/TestKillPoint.h"
#include "model/BackupSet.h"
#include "runtime/ThreadRecord.h"

namespace tavi {

namespace {

// Folders at or below ?1, on whole path components: ?1 is the folder, ?2 the folder with one
// "/" after it ("/" for the root). A substr comparison, so case, "%" and "_" in a path stay
// literal.
constexpr char kFoldersUnder[] =
    "SELECT rowid FROM paths WHERE path = ?1 OR substr(path, 1, length(?2)) = ?2";

std::string normalisedFolder(std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    return std::string(folder);
}

std::string folderWithSlash(const std::string& folder) {
    return folder == "/" ? folder : folder + "/";
}

// The folder of a full path ("/" for a file directly under the root) and its last component.
std::pair<std::string_view, std::string_view> splitPath(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

std::string joinFolderAndName(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Rows (file id, folder, name) whose size is unknown, through the partial index that holds only
// them: an unchanged run reads none. The tables rather than the view full_paths, whose two halves
// (the root folder and the rest) would each read the whole table.
constexpr char kRowsWithoutASize[] =
    "SELECT f.rowid, p.path, f.filename FROM files AS f INDEXED BY files_size_unknown_idx JOIN "
    "paths AS p ON p.rowid = f.path_id WHERE f.size IS NULL OR f.size < 0";

std::string fullPathOfRow(const SQLiteResultSet& rows) {
    return joinFolderAndName(rows.stringForIndex(1).value_or(""),
                             rows.stringForIndex(2).value_or(""));
}

}  // namespace

std::optional<std::string> ScanCache::defaultPath() {
    const std::string folder = applicationSupportDirectory();
    if (folder.empty()) {
        QVRLog("Failed to open database: no application-support folder");
        return std::nullopt;
    }
    return folder + "/" + ScanCacheDatabase::kFileName;
}

std::unique_ptr<ScanCache> ScanCache::open() {
    const std::optional<std::string> path = defaultPath();
    return path ? openAtPath(*path) : nullptr;
}

std::unique_ptr<ScanCache> ScanCache::openAtPath(const std::string& path) {
    auto db = std::make_unique<ScanCacheDatabase>();
    try {
        db->open(path, QVRDatabase::kFileMode);
        db->setup();
        db->enlargePages();
    } catch (const SQLiteException& e) {
        QVRLog("Failed to open database: %s", e.reason().c_str());
        return nullptr;
    }
    // Taken after the open, which may have made the file afresh.
    auto generations = ChangeGenerations::forFile(path);
    return std::unique_ptr<ScanCache>(new ScanCache(path, std::move(db), std::move(generations)));
}

bool ScanCache::removeFile() {
    bool removed = true;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string file = dbPath_ + suffix;
        if (unlink(file.c_str()) != 0 && errno != ENOENT) {
            QVRLogError("Could not remove %s: %s", QVRLogName(file).c_str(), strerror(errno));
            removed = false;
        }
    }
    return removed;
}

ScanCache::ScanCache(std::string path, std::unique_ptr<ScanCacheDatabase> db,
                     std::shared_ptr<ChangeGenerations> generations)
    : dbPath_(std::move(path)),
      db_(std::move(db)),
      cache_(std::make_shared<StatementCache>()),
      generations_(std::move(generations)) {}

ScanCache::~ScanCache() {
    MutexLock guard(cache_->lock);
    cache_->threads.clear();
}

// A remembered folder is only good inside the transaction that found it, and every transaction
// on the cache's connections begins here. Every one of them looks rows up before it writes:
// begun deferred, another thread's commit in between would make its first write fail at once
// (a stale snapshot is not waited out), so the write lock is taken when it begins.
SQLiteTransaction ScanCache::transaction() {
    threadState().forgetFolder();
    return SQLiteTransaction(*db_, SQLiteTransaction::Mode::Immediate);
}

template <typename Caught, typename Body>
bool ScanCache::durableBatch(const char* failure, Body body) {
    try {
        SQLiteTransaction batch = transaction();
        body();
        batch.commit();
        syncCommitted();
        return true;
    } catch (const Caught& e) {
        QVRLog("%s: %s", failure, e.what());
        return false;
    }
}

void ScanCache::syncCommitted() {
    // The write-ahead log, or the rollback journal (closed between transactions, whose commits
    // are synced already).
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db_->db(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
        !log || !log->pMethods) {
        return;
    }
    if (const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
        throw SQLiteException(rc, "Could not sync the scan cache's log");
    }
}

SQLiteStatement& ScanCache::preparedStatementForQuery(const std::string& sql) {
    return statement(threadState(), sql);
}

ScanCache::ThreadState& ScanCache::threadState() {
    const auto thread = ThreadRecord::current();
    MutexLock guard(cache_->lock);
    if (cache_->threadsWithHooks.insert(thread->serial()).second) {
        // Hooks run newest first: with the connection open (and its closing hook registered)
        // first, this one drops the statements before the connection is closed.
        db_->db();
        thread->addExitHook([weak = std::weak_ptr(cache_), serial = thread->serial()] {
            auto cache = weak.lock();
            if (!cache) return;
            MutexLock guard(cache->lock);
            cache->threads.erase(serial);
            cache->threadsWithHooks.erase(serial);
        });
    }
    // A map node does not move, so the reference stays good while the thread lives.
    return cache_->threads[thread->serial()];
}

SQLiteStatement& ScanCache::statement(ThreadState& state, std::string_view sql) {
    if (auto it = state.statements.find(sql); it != state.statements.end()) {
        it->second.reset();
        return it->second;
    }
    return state.statements.emplace(std::string(sql), db_->prepareStatement(sql)).first->second;
}

ScanCache::Location ScanCache::locate(std::string_view path) {
    Location location;
    const auto [folder, name] = splitPath(path);
    location.folder = std::string(folder);
    location.name = std::string(name);
    auto& findFolder = preparedStatementForQuery("SELECT rowid FROM paths WHERE path=?");
    findFolder.bindString(location.folder, 1);
    if (auto rows = findFolder.executeQuery(); rows.nextRow()) {
        location.folderId = rows.longLongForIndex(0);
    }
    if (location.folderId < 0) return location;
    auto& findFile =
        preparedStatementForQuery("SELECT rowid FROM files WHERE filename=? AND path_id=?");
    findFile.bindString(location.name, 1);
    findFile.bindInt64(location.folderId, 2);
    if (auto rows = findFile.executeQuery(); rows.nextRow()) {
        location.fileId = rows.longLongForIndex(0);
    }
    return location;
}

int64_t ScanCache::folderIdCreatingIfNeeded(ThreadState& state, std::string_view folder) {
    const bool inTransaction = sqlite3_get_autocommit(db_->db()) == 0;
    if (inTransaction && state.folderId >= 0 && state.folder == folder) return state.folderId;
    int64_t folderId = -1;
    auto& find = statement(state, "SELECT rowid FROM paths WHERE path=?");
    find.bindString(folder, 1);
    if (auto rows = find.executeQuery(); rows.nextRow()) folderId = rows.longLongForIndex(0);
    if (folderId < 0) {
        auto& insert = statement(state, "INSERT INTO paths VALUES (?)");
        insert.bindString(folder, 1);
        insert.executeUpdate();
        folderId = db_->lastRowId();
    }
    if (inTransaction) {
        state.folder.assign(folder);
        state.folderId = folderId;
    }
    return folderId;
}

int64_t ScanCache::ensureFolder(Location& location) {
    if (location.folderId >= 0) return location.folderId;
    auto& insert = preparedStatementForQuery("INSERT INTO paths VALUES (?)");
    insert.bindString(location.folder, 1);
    insert.executeUpdate();
    location.folderId = db_->lastRowId();
    return location.folderId;
}

void ScanCache::linkFileToSet(int64_t fileId, int32_t setIdent) {
    // IGNORE, not REPLACE: a link that is there already changes nothing, so it must not drop the
    // kept set-member lines either.
    auto& link = preparedStatementForQuery("INSERT OR IGNORE INTO files_sets VALUES (?,?)");
    link.bindInt64(fileId, 1);
    link.bindInt(setIdent, 2);
    link.executeUpdate();
}

bool ScanCache::fileHeldByAnySet(int64_t fileId) {
    auto& query = preparedStatementForQuery("SELECT set_id FROM files_sets WHERE file_id=?");
    query.bindInt64(fileId, 1);
    return query.executeQuery().nextRow();
}

void ScanCache::deleteFileRow(int64_t fileId) {
    auto& deleteFile = preparedStatementForQuery("DELETE FROM files WHERE rowid=?");
    deleteFile.bindInt64(fileId, 1);
    deleteFile.executeUpdate();
    auto& deleteLinks = preparedStatementForQuery("DELETE FROM files_sets WHERE file_id=?");
    deleteLinks.bindInt64(fileId, 1);
    deleteLinks.executeUpdate();
    generations_->forget(fileId);
}

bool ScanCache::addFoundFileFromChurn(const std::string& path, int64_t size, const BackupSet* set) {
    try {
        addFile(path, size, set);
        return true;
    } catch (const SQLiteException& e) {
        QVRLog("Failed to add found file for churn: %s (%s)", QVRLogName(path).c_str(),
               e.reason().c_str());
        return false;
    }
}

void ScanCache::addFile(std::string_view path, int64_t size, const BackupSet* set) {
    ThreadState& state = threadState();
    const auto [folder, name] = splitPath(path);
    const int64_t folderId = folderIdCreatingIfNeeded(state, folder);
    // One statement looks for the row and makes it when missing; an existing row keeps its
    // size, dirty mark and tree mark.
    auto& insert =
        statement(state,
                  "INSERT OR IGNORE INTO files (filename, path_id, size, dirty, filesystem) "
                  "VALUES (?,?,?,datetime('now'),?)");
    insert.bindString(name, 1);
    insert.bindInt64(folderId, 2);
    insert.bindInt64(size, 3);
    insert.bindBool(set == nullptr, 4);
    const bool inserted = insert.executeUpdate() > 0;
    if (!set) return;
    int64_t fileId = db_->lastRowId();
    if (!inserted) {
        auto& find = statement(state, "SELECT rowid FROM files WHERE filename=? AND path_id=?");
        find.bindString(name, 1);
        find.bindInt64(folderId, 2);
        auto rows = find.executeQuery();
        if (!rows.nextRow()) throw SQLiteException(SQLITE_NOTFOUND, "File row vanished");
        fileId = rows.longLongForIndex(0);
    }
    linkFileToSet(fileId, set->ident());
}

bool ScanCache::removeFoundFileFromChurn(const std::string& path, const BackupSet* set,
                                         int64_t* removedSize) {
    try {
        removeOneFromSource(path, set, removedSize);
        // The fork entry was recorded with the file and goes with it.
        removeOneFromSource(path + kResourceForkPathSuffix, set, nullptr);
        return true;
    } catch (const SQLiteException& e) {
        QVRLog("Could not remove files from churn: %s", e.reason().c_str());
        return false;
    }
}

// The row stays while the tree or any set still holds the file: deleting it would make the next
// backup record a live file as deleted.
void ScanCache::removeOneFromSource(const std::string& path, const BackupSet* set,
                                    int64_t* removedSize) {
    if (removedSize) *removedSize = -1;
    Location location = locate(path);
    if (location.fileId < 0) return;
    auto& query = preparedStatementForQuery("SELECT filesystem, size FROM files WHERE rowid=?");
    query.bindInt64(location.fileId, 1);
    auto row = query.executeQuery();
    if (!row.nextRow()) return;
    const bool inTree = row.boolForIndex(0);
    const int64_t size = row.longLongForIndex(1, -1);
    row.finalize();

    bool heldBySource = inTree;
    bool keep = false;
    if (set) {
        auto& unlink =
            preparedStatementForQuery("DELETE FROM files_sets WHERE file_id=? and set_id=?");
        unlink.bindInt64(location.fileId, 1);
        unlink.bindInt(set->ident(), 2);
        heldBySource = unlink.executeUpdate() > 0;
        keep = inTree || fileHeldByAnySet(location.fileId);
    } else if (fileHeldByAnySet(location.fileId)) {
        auto& untree = preparedStatementForQuery("UPDATE files SET filesystem=? WHERE rowid=?");
        untree.bindBool(false, 1);
        untree.bindInt64(location.fileId, 2);
        untree.executeUpdate();
        keep = true;
    }
    if (!keep) deleteFileRow(location.fileId);
    if (removedSize && heldBySource) *removedSize = size;
}

bool ScanCache::removeFoundFilesUnderPath(const std::string& folder, const BackupSet* set) {
    const std::string under = std::string("path_id IN (") + kFoldersUnder + ")";
    const std::string base = normalisedFolder(folder);
    const std::vector<SQLiteValue> area = {base, folderWithSlash(base)};
    try {
        if (set) {
            std::vector<SQLiteValue> withSet = area;
            withSet.emplace_back(set->ident());
            db_->executeUpdate(
                "DELETE FROM files_sets WHERE set_id = ?3 AND file_id IN (SELECT "
                "rowid FROM files WHERE " +
                    under + ")",
                withSet);
            db_->executeUpdate(
                "DELETE FROM files WHERE filesystem = 0 AND rowid NOT IN (SELECT "
                "file_id FROM files_sets) AND " +
                    under,
                area);
        } else {
            db_->executeUpdate(
                "DELETE FROM files WHERE filesystem = 1 AND rowid NOT IN (SELECT "
                "file_id FROM files_sets) AND " +
                    under,
                area);
            db_->executeUpdate("UPDATE files SET filesystem = 0 WHERE filesystem = 1 AND " + under,
                               area);
        }
        forgetGenerationsOfGoneRows();
        return true;
    } catch (const SQLiteException& e) {
        QVRLog("Could not remove files from churn: %s", e.reason().c_str());
        return false;
    }
}

std::vector<std::string> ScanCache::enumeratorForFilesUnderPath(std::string_view folder) {
    const std::string base = normalisedFolder(folder);
    // A base that is a file itself (a walk whose base turned out to be a file) counts too.
    const auto [parent, name] = splitPath(base);
    auto& query = preparedStatementForQuery(
        "SELECT p.path, f.filename FROM files f JOIN paths p ON f.path_id = p.rowid WHERE "
        "p.path = ?1 OR substr(p.path, 1, length(?2)) = ?2 OR (p.path = ?3 AND f.filename = ?4)");
    query.bindString(base, 1);
    query.bindString(folderWithSlash(base), 2);
    query.bindString(parent, 3);
    query.bindString(name, 4);
    std::vector<std::string> paths;
    auto rows = query.executeQuery();
    while (rows.nextRow()) {
        paths.push_back(joinFolderAndName(rows.stringForIndex(0).value_or(""),
                                          rows.stringForIndex(1).value_or("")));
    }
    return paths;
}

bool ScanCache::addFilesForBackupSet(const BackupSet& set) {
    return durableBatch<SQLiteException>("Error adding files for backup set", [&] {
        for (const auto& found : set.allFound()) addFile(found.path(), found.size(), &set);
    });
}

bool ScanCache::removeFilesForBackupSet(const BackupSet& set) {
    return durableBatch<SQLiteException>("Error removing files for backup set", [&] {
        db_->executeUpdate("DELETE FROM files_sets WHERE set_id = ?", {set.ident()});
    });
}

bool ScanCache::addChangeEvents(const std::vector<ScanCacheChange>& events) {
    return durableBatch<std::exception>("Error adding changes to scan cache", [&] {
        for (const auto& event : events) applyChange(event);
        TestKillPoint::reach("scan-cache-changes-applying");
    });
}

void ScanCache::applyChange(const ScanCacheChange& event) {
    if (event.type == ScanCacheUpdateTypeDeleted) {
        // A file that is gone takes its fork entry with it.
        for (const auto& path : {event.filename, event.filename + kResourceForkPathSuffix}) {
            const Location location = locate(path);
            if (location.fileId >= 0) deleteFileRow(location.fileId);
        }
    } else if (event.type == ScanCacheUpdateTypeModified) {
        Location location = locate(event.filename);
        ensureFolder(location);
        if (location.fileId >= 0) {
            auto& touch = preparedStatementForQuery(
                "UPDATE files SET dirty=datetime('now') WHERE rowid=? AND dirty IS NULL");
            touch.bindInt64(location.fileId, 1);
            touch.executeUpdate();
            // A dirty row keeps its mark: the generation is what tells a batch on its way that
            // the file changed after it was read.
            generations_->stamp(location.fileId);
        } else {
            auto& insert = preparedStatementForQuery(
                "INSERT OR REPLACE INTO files (filename, path_id, size, dirty, filesystem) VALUES "
                "(?,?,?,datetime('now'),?)");
            insert.bindString(location.name, 1);
            insert.bindInt64(location.folderId, 2);
            insert.bindInt64(event.size, 3);
            insert.bindBool(event.filesystem, 4);
            insert.executeUpdate();
            location.fileId = db_->lastRowId();
        }
        if (event.backupSet) linkFileToSet(location.fileId, event.backupSet->ident());
    } else {
        QVRLogWarning("Unknown update type for event: %s", event.type.c_str());
    }
}

bool ScanCache::markFilesNotDirty(const PreparedFileList& files) {
    return durableBatch<SQLiteException>("Error marking files not dirty", [&] {
        for (const auto& file : files) clearDirtyMark(*file);
    });
}

void ScanCache::clearDirtyMark(const PreparedFile& file) {
    if (!file.id) {
        QVRLogDebug("File doesn't need to be marked as clean: %s (%s)",
                    QVRLogName(file.filename).c_str(),
                    PreparedFile::backupTypeName(file.backupType));
        return;
    }
    if (file.changedWhileRead || generations_->of(*file.id) != file.changeGeneration) {
        QVRLogDebug("Keeping file ID dirty, the file changed after it was read: %lld",
                    static_cast<long long>(*file.id));
        return;
    }
    QVRLogDebug("Marking file ID not dirty: %lld", static_cast<long long>(*file.id));
    auto& clean = preparedStatementForQuery("UPDATE files SET dirty = NULL WHERE rowid = ?");
    clean.bindInt64(*file.id, 1);
    clean.executeUpdate();
    generations_->forget(*file.id);
    TestKillPoint::reach("marking-files-clean");
}

bool ScanCache::markFilesSent(const PreparedFileList& files, const std::string& manifestHashBefore,
                              const std::optional<std::string>& manifestHashAfter) {
    return durableBatch<SQLiteException>("Error marking files sent", [&] {
        for (const auto& file : files) {
            clearDirtyMark(*file);
            if (manifestHashAfter) recordSentFile(*file);
        }
        if (manifestHashAfter) {
            db_->executeUpdate(
                "UPDATE bookkeeping SET value = ? WHERE key = 'manifest_hash' AND value = ?",
                {*manifestHashAfter, manifestHashBefore});
        } else {
            db_->executeUpdate("DELETE FROM bookkeeping WHERE key = 'manifest_hash'");
        }
    });
}

// By path, not by the run's row id: the row may have gone, or come back as another row, while
// the batch was on its way.
void ScanCache::recordSentFile(const PreparedFile& file) {
    // The category map is no catalogued file.
    if (file.stealthFilename) return;
    const bool deletion = file.backupType == PreparedFile::BackupType::Deleted;
    const Location location = locate(file.filename);
    if (location.fileId >= 0) {
        auto& mark = preparedStatementForQuery("UPDATE files SET sent = ? WHERE rowid = ?");
        mark.bindBool(!deletion, 1);
        mark.bindInt64(location.fileId, 2);
        mark.executeUpdate();
    }
    if (!deletion && file.readIdentity && file.patchInfo) {
        keepReadIdentity(file.filename, file.patchInfo->bTime(), *file.readIdentity);
    } else {
        // Nothing read, or not known what: the path has no identity to vouch for it.
        forgetReadIdentity(file.filename);
    }
    if (deletion) {
        forgetRemovedPaths({file.filename});
    } else if (location.fileId < 0) {
        // Sent, and out of the catalogue since: the next run records its deletion.
        auto& remember = preparedStatementForQuery("INSERT OR IGNORE INTO removed VALUES (?)");
        remember.bindString(file.filename, 1);
        remember.executeUpdate();
    }
}

std::optional<std::string> ScanCache::bookkeepingManifestHash() {
    auto rows = db_->executeQuery("SELECT value FROM bookkeeping WHERE key = 'manifest_hash'");
    if (!rows.nextRow()) return std::nullopt;
    return rows.stringForIndex(0);
}

void ScanCache::setBookkeepingManifestHash(const std::string& manifestHash) {
    auto& store =
        preparedStatementForQuery("INSERT OR REPLACE INTO bookkeeping VALUES ('manifest_hash', ?)");
    store.bindString(manifestHash, 1);
    store.executeUpdate();
}

bool ScanCache::filledByFullScan() {
    return db_->executeScalar("SELECT count(*) FROM bookkeeping WHERE key = 'filled_by_scan'") > 0;
}

void ScanCache::markFilledByFullScan() {
    db_->executeUpdate("INSERT OR REPLACE INTO bookkeeping VALUES ('filled_by_scan', 1)");
}

void ScanCache::setFilesSent(const std::vector<int64_t>& fileIds, bool sent) {
    auto& mark = preparedStatementForQuery("UPDATE files SET sent = ? WHERE rowid = ?");
    for (int64_t id : fileIds) {
        mark.bindBool(sent, 1);
        mark.bindInt64(id, 2);
        mark.executeUpdate();
    }
}

void ScanCache::replaceRemovedPaths(const std::vector<std::string>& paths) {
    db_->executeUpdate("DELETE FROM removed");
    auto& insert = preparedStatementForQuery("INSERT OR IGNORE INTO removed VALUES (?)");
    for (const std::string& path : paths) {
        insert.bindString(path, 1);
        insert.executeUpdate();
    }
}

void ScanCache::forgetRemovedPaths(const std::vector<std::string>& paths) {
    auto& forget = preparedStatementForQuery("DELETE FROM removed WHERE path = ?");
    for (const std::string& path : paths) {
        forget.bindString(path, 1);
        forget.executeUpdate();
    }
}

bool ScanCache::holdsPath(std::string_view path) {
    return locate(path).fileId >= 0;
}

std::optional<ReadIdentity> ScanCache::readIdentity(std::string_view path, uint32_t backupTime) {
    auto& query = preparedStatementForQuery(
        "SELECT modified, modified_ns, changed, changed_ns, size, inode, device FROM "
        "read_identities WHERE path = ? AND backup_time = ?");
    query.bindString(path, 1);
    query.bindInt64(backupTime, 2);
    auto row = query.executeQuery();
    if (!row.nextRow()) return std::nullopt;
    return ReadIdentity{row.longLongForIndex(0), row.longLongForIndex(1), row.longLongForIndex(2),
                        row.longLongForIndex(3), row.longLongForIndex(4), row.longLongForIndex(5),
                        row.longLongForIndex(6)};
}

void ScanCache::keepReadIdentity(std::string_view path, uint32_t backupTime,
                                 const ReadIdentity& identity) {
    auto& keep = preparedStatementForQuery(
        "INSERT OR REPLACE INTO read_identities VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    keep.bindString(path, 1);
    keep.bindInt64(backupTime, 2);
    int index = 3;
    for (int64_t value :
         {identity.modifiedSeconds, identity.modifiedNanoseconds, identity.changedSeconds,
          identity.changedNanoseconds, identity.size, identity.inode, identity.device}) {
        keep.bindInt64(value, index++);
    }
    keep.executeUpdate();
}

void ScanCache::forgetReadIdentity(std::string_view path) {
    auto& forget = preparedStatementForQuery("DELETE FROM read_identities WHERE path = ?");
    forget.bindString(path, 1);
    forget.executeUpdate();
}

void ScanCache::markFilesClean(const std::vector<int64_t>& fileIds) {
    auto statement = db_->prepareStatement("UPDATE files SET dirty = NULL WHERE rowid = ?");
    for (int64_t id : fileIds) {
        statement.bindInt64(id, 1);
        statement.executeUpdate();
        generations_->forget(id);
    }
}

void ScanCache::deleteFiles(const std::vector<int64_t>& fileIds) {
    auto statement = db_->prepareStatement("DELETE FROM files WHERE rowid = ?");
    for (int64_t id : fileIds) {
        statement.bindInt64(id, 1);
        statement.executeUpdate();
        generations_->forget(id);
    }
}

void ScanCache::forgetGenerationsOfGoneRows() {
    auto& exists = preparedStatementForQuery("SELECT 1 FROM files WHERE rowid = ?");
    for (int64_t id : generations_->rows()) {
        exists.bindInt64(id, 1);
        if (!exists.executeQuery().nextRow()) generations_->forget(id);
    }
}

bool ScanCache::cleanup() {
    if (db_->executeScalar("SELECT count(*) FROM bookkeeping WHERE key = 'needs_cleanup'") == 0) {
        return true;
    }
    QVRLogDebug("Starting cleanup");
    return durableBatch<SQLiteException>("Error cleaning up database", [&] {
        if (int n = db_->executeUpdate("DELETE FROM files_sets WHERE NOT EXISTS (SELECT 1 FROM "
                                       "files WHERE files.rowid = files_sets.file_id)")) {
            QVRLogDebug("Deleted %i rows from files_sets without associated files", n);
        }
        if (int n = db_->executeUpdate("DELETE FROM files WHERE filesystem=0 AND NOT EXISTS "
                                       "(SELECT 1 FROM files_sets WHERE file_id = files.rowid)")) {
            QVRLogDebug("Deleted %i files from files not associated with fs or backup sets", n);
        }
        if (int n = db_->executeUpdate("DELETE FROM paths WHERE NOT EXISTS (SELECT 1 FROM files "
                                       "WHERE files.path_id = paths.rowid)")) {
            QVRLogDebug("Deleted %i unreferenced paths", n);
        }
        // After the deletions, whose triggers mark it again.
        db_->executeUpdate("DELETE FROM bookkeeping WHERE key = 'needs_cleanup'");
        forgetGenerationsOfGoneRows();
    });
}

bool ScanCache::clear() {
    const char* failure = "Error clearing out cache";
    const bool cleared = durableBatch<SQLiteException>(failure, [&] {
        db_->executeUpdate("DELETE FROM files");
        db_->executeUpdate("DELETE FROM files_sets");
        db_->executeUpdate("DELETE FROM paths");
        // Nothing is known of the new catalogue: the next run compares it with the whole
        // manifest. The read identities stay: they tell what was sent, not what is catalogued.
        db_->executeUpdate("DELETE FROM removed");
        db_->executeUpdate("DELETE FROM bookkeeping");
        generations_->forgetAll();
    });
    if (!cleared) return false;
    try {
        db_->executeUpdate("VACUUM");
        return true;
    } catch (const SQLiteException& e) {
        QVRLog("%s: %s", failure, e.what());
        return false;
    }
}

// Only the updater catalogues a folder (one made or moved into the selection, or a folder's own
// change), from a watcher event, which carries no size. The scan and the queries catalogue files
// only, with their sizes, and addMissingFileSizes() leaves a folder's size unknown. So a row with
// a size is no folder, and needs no lstat(): one per catalogued file ruled an unchanged run.
std::map<int64_t, std::string> ScanCache::folders(size_t atMost) {
    std::map<int64_t, std::string> found;
    auto rows = db_->executeQuery(kRowsWithoutASize);
    while (found.size() < atMost && rows.nextRow()) {
        std::string path = fullPathOfRow(rows);
        struct stat info;
        // A link to a folder is not a folder here: walking it would catalogue its target.
        if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            found.emplace(rows.longLongForIndex(0), std::move(path));
        }
    }
    return found;
}

void ScanCache::addMissingFileSizes() {
    std::map<int64_t, std::string> unknown;
    auto rows = db_->executeQuery(kRowsWithoutASize);
    while (rows.nextRow()) unknown.emplace(rows.longLongForIndex(0), fullPathOfRow(rows));
    for (const auto& [id, path] : unknown) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) {
            QVRLogWarning("Failed to read file information for %s", QVRLogName(path).c_str());
            continue;
        }
        // A folder has no file size: it keeps none, by which folders() tells it.
        if (S_ISDIR(info.st_mode)) continue;
        auto& update = preparedStatementForQuery("UPDATE files SET size=? WHERE rowid=?");
        update.bindInt64(static_cast<int64_t>(info.st_size), 1);
        update.bindInt64(id, 2);
        update.executeUpdate();
    }
}

void ScanCache::attachFromDatabase(SQLiteDatabase& other, const std::string& name) {
    other.attachDatabase(*db_, name);
}

int64_t ScanCache::countFiles() {
    return keptTotal("file_count", "SELECT COUNT(*) FROM files");
}

int64_t ScanCache::size() {
    return keptTotal("total_size", "SELECT COALESCE(SUM(size), 0) FROM files WHERE size >= 0");
}

// Counted over the whole table once, then kept by the triggers on files; emptying the catalogue
// drops it.
int64_t ScanCache::keptTotal(const char* key, const char* countingQuery) {
    auto& kept = preparedStatementForQuery("SELECT value FROM bookkeeping WHERE key = ?");
    kept.bindString(key, 1);
    if (auto rows = kept.executeQuery(); rows.nextRow()) return rows.longLongForIndex(0);
    // Counted and stored in one transaction, so no change slips in between.
    SQLiteTransaction counting = transaction();
    auto rows = db_->executeQuery(countingQuery);
    const int64_t total = rows.nextRow() ? rows.longLongForIndex(0, 0) : 0;
    rows.finalize();
    db_->executeUpdate("INSERT OR REPLACE INTO bookkeeping VALUES (?, ?)", {key, total});
    counting.commit();
    return total;
}

bool ScanCache::readKeptSetMemberLines(const std::function<bool(const Bytes&)>& chunk) {
    auto rows = db_->executeQuery("SELECT bytes FROM set_member_lines ORDER BY rowid");
    bool kept = false;
    while (rows.nextRow()) {
        kept = true;
        if (!chunk(rows.dataForIndex(0).value_or(Bytes()))) break;
    }
    return kept;
}

void ScanCache::keepSetMemberLines(std::string_view chunk) {
    auto& keep = preparedStatementForQuery("INSERT INTO set_member_lines (bytes) VALUES (?)");
    keep.bindBlob(chunk.data(), chunk.size(), 1);
    keep.executeUpdate();
}

SQLiteResultSet ScanCache::filesForSet(int32_t setIdent) {
    return db_->executeQuery("SELECT fullpath, size, file_id FROM set_files WHERE set_id = ?",
                             {setIdent});
}

}  // namespace tavi
