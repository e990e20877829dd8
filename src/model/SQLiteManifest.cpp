#include "model/SQLiteManifest.h"

#include <limits>

#include "foundation/AppPaths.h"
#include "foundation/QVRLog.h"
#include "foundation/ResourceFork.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteTransaction.h"
#include "foundation/StringAdditions.h"
#include "foundation/TestKillPoint.h"
#include "model/BatchedInsert.h"
#include "model/ManifestReader.h"

namespace tavi {

namespace {

constexpr char kPatches[] = "patches";
constexpr char kDeletedPatches[] = "deleted_patches";
// Columns read into a PatchInfo, in patchInfoFromRow's order.
constexpr char kVersionColumns[] =
    "backuptime, mtime, filesize, compressedsize, hash, patchsize, attribs";
// Columns of a row of patches or deleted_patches.
constexpr int kVersionColumnCount = 9;
constexpr char kFileIdOf1[] = "(SELECT rowid FROM files WHERE filename = ?1)";

// The end of the character that starts at `pos`, as SQLite's SUBSTR steps through text, also
// where the bytes are not UTF-8 (a name that an earlier version sent unencoded): a byte from
// 0xC0 up takes the continuation bytes (0x80 to 0xBF) after it along, any other byte is a
// character of its own.
size_t characterEnd(std::string_view text, size_t pos) {
    const bool lead = static_cast<unsigned char>(text[pos++]) >= 0xC0;
    while (lead && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
        ++pos;
    }
    return pos;
}

int64_t characterCount(std::string_view text) {
    int64_t count = 0;
    for (size_t pos = 0; pos < text.size(); pos = characterEnd(text, pos)) ++count;
    return count;
}

// Epoch 0 (now) selects as a time after every backup would.
int64_t timeOfEpoch(int64_t epoch) {
    return epoch == kEpochNow ? std::numeric_limits<int64_t>::max() : epoch;
}

// The parameters of the folder queries: ?1 the folder with a final "/", ?2
// the same with that "/" made "0" (so [?1, ?2) holds exactly the names
// below the folder), ?3 the length of ?1 and ?4 the time of the epoch.
void bindFolder(SQLiteStatement& statement, const std::string& folder, int64_t epoch) {
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') {
        prefix += '/';
    }
    std::string upper = prefix;
    upper.back() = '0';
    int count = statement.paramCount();
    statement.bindString(prefix, 1);
    statement.bindString(upper, 2);
    if (count >= 3) statement.bindInt64(characterCount(prefix), 3);
    if (count >= 4) statement.bindInt64(timeOfEpoch(epoch), 4);
}

// The condition that picks, in a table aliased p joined to files f, the
// file's version at the epoch: at -1 the newest that is not a deletion, else
// the newest not after ?4, and only when it is not a deletion.
std::string versionAtEpoch(const std::string& table, int64_t epoch) {
    if (epoch == kEpochLatest) {
        return "p.backuptime = (SELECT MAX(backuptime) FROM " + table +
               " WHERE file_id = f.rowid AND filesize > -1)";
    }
    return "p.backuptime = (SELECT MAX(backuptime) FROM " + table +
           " WHERE file_id = f.rowid AND backuptime <= ?4) AND p.filesize != -1";
}

std::string inFolder() {
    return "f.filename >= ?1 AND f.filename < ?2";
}

// One query per table, joined so that the rows of patches come first.
std::string overBothTables(const std::string& select, const std::string& where, int64_t epoch) {
    std::string sql;
    for (const std::string table : {kPatches, kDeletedPatches}) {
        if (!sql.empty()) sql += " UNION ALL ";
        sql += select + " FROM files f JOIN " + table + " p ON p.file_id = f.rowid WHERE " + where +
               " AND " + versionAtEpoch(table, epoch);
    }
    return sql;
}

std::shared_ptr<PatchInfo> patchInfoFromRow(const SQLiteResultSet& row) {
    std::optional<Bytes> hash = row.dataForIndex(4);
    if (!hash || hash->size() != PatchInfo::kHashLength) {
        return nullptr;
    }
    return PatchInfo::patchInfo(static_cast<uint32_t>(row.longLongForIndex(0)),
                                static_cast<uint32_t>(row.longLongForIndex(1)),
                                PatchInfo::kUnknownCTime, row.longLongForIndex(2),
                                row.longLongForIndex(3), row.longLongForIndex(5),
                                static_cast<uint32_t>(row.longLongForIndex(6)), hash->data());
}

// Binds the nine columns of a version row from parameter first on.
void bindVersion(SQLiteStatement& statement, int first, int64_t fileId, const PatchInfo& version) {
    statement.bindInt64(fileId, first);
    statement.bindInt64(version.bTime(), first + 1);
    statement.bindInt64(version.mTime(), first + 2);
    statement.bindInt64(-1, first + 3);
    statement.bindInt64(version.fileSize(), first + 4);
    statement.bindInt64(version.compressedSize(), first + 5);
    statement.bindBlob(version.hash(), PatchInfo::kHashLength, first + 6);
    statement.bindInt64(version.patchSize(), first + 7);
    statement.bindInt64(version.attributes(), first + 8);
}

struct FileRow {
    int64_t id;
    std::string name;
    std::optional<uint32_t> newestBackupTime;  // of its versions in patches
};

struct VersionRow {
    int64_t fileId;
    PatchInfo version;
};

void bindFileRow(SQLiteStatement& statement, int first, const FileRow& row) {
    statement.bindInt64(row.id, first);
    statement.bindString(row.name, first + 1);
    if (row.newestBackupTime) {
        statement.bindInt64(*row.newestBackupTime, first + 2);
    } else {
        statement.bindNull(first + 2);
    }
}

void bindVersionRow(SQLiteStatement& statement, int first, const VersionRow& row) {
    bindVersion(statement, first, row.fileId, row.version);
}

}  // namespace

SQLiteManifest::SQLiteManifest(std::unique_ptr<SQLiteManifestDatabase> db)
    : db_(std::move(db)), statements_(*db_) {}

SQLiteManifest::~SQLiteManifest() = default;

std::optional<std::string> SQLiteManifest::defaultPath() {
    std::string folder = applicationSupportDirectory();
    if (folder.empty()) {
        QVRLog("Error opening SQLiteManifest: no application-support folder");
        return std::nullopt;
    }
    return folder + "/" + kFileName;
}

std::unique_ptr<SQLiteManifest> SQLiteManifest::defaultManifest() {
    const std::optional<std::string> path = defaultPath();
    return path ? open(*path) : nullptr;
}

std::unique_ptr<SQLiteManifest> SQLiteManifest::open(const std::string& path) {
    try {
        auto db = std::make_unique<SQLiteManifestDatabase>();
        db->open(path, QVRDatabase::kFileMode);
        db->setup();
        try {
            db->executeUpdate("PRAGMA page_size=4096");
        } catch (const SQLiteException&) {
            // Only a size hint for a new file.
        }
        db->addConnectionOpenedHook([](sqlite3* handle) {
            constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
            int rc = sqlite3_create_function_v2(handle, "HasAdditionalSlash", 2, kFlags, nullptr,
                                                &SQLiteManifest::hasAdditionalSlash, nullptr,
                                                nullptr, nullptr);
            if (rc == SQLITE_OK) {
                rc = sqlite3_create_function_v2(handle, "SizeTotal", 1, kFlags, nullptr, nullptr,
                                                &SQLiteManifest::sizeTotalStep,
                                                &SQLiteManifest::sizeTotalFinal, nullptr);
            }
            if (rc != SQLITE_OK) {
                throw SQLiteException(rc, sqlite3_errmsg(handle));
            }
        });
        return std::unique_ptr<SQLiteManifest>(new SQLiteManifest(std::move(db)));
    } catch (const SQLiteException& e) {
        QVRLog("Error opening SQLiteManifest at %s: %s", path.c_str(), e.what());
        return nullptr;
    }
}

void SQLiteManifest::hasAdditionalSlash(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (argc != 2) {
        sqlite3_result_error(context, "HasAdditionalSlash takes two arguments", -1);
        return;
    }
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_int(context, 0);
        return;
    }
    if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER || sqlite3_value_int64(argv[0]) < 0) {
        sqlite3_result_error(context, "HasAdditionalSlash: start must be a whole number >= 0", -1);
        return;
    }
    const int64_t start = sqlite3_value_int64(argv[0]);
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    const std::string_view text(bytes, static_cast<size_t>(sqlite3_value_bytes(argv[1])));
    int64_t position = 0;  // in characters, counted as the folder's length was
    for (size_t i = 0; i < text.size(); i = characterEnd(text, i), ++position) {
        if (position >= start && text[i] == '/') {
            sqlite3_result_int64(context, position - start + 1);
            return;
        }
    }
    sqlite3_result_int(context, 0);
}

void SQLiteManifest::sizeTotalStep(sqlite3_context* context, int, sqlite3_value** argv) {
    auto* total = static_cast<int64_t*>(sqlite3_aggregate_context(context, sizeof(int64_t)));
    if (!total) {
        sqlite3_result_error_nomem(context);
        return;
    }
    if (sqlite3_value_type(argv[0]) != SQLITE_NULL) {
        *total = addSizes(*total, sqlite3_value_int64(argv[0]));
    }
}

void SQLiteManifest::sizeTotalFinal(sqlite3_context* context) {
    // No rows: no aggregate context was ever made.
    const auto* total = static_cast<int64_t*>(sqlite3_aggregate_context(context, 0));
    sqlite3_result_int64(context, total ? *total : 0);
}

bool SQLiteManifest::import(std::string_view text) {
    SQLiteDatabase& db = *db_;
    {
        SQLiteTransaction transaction(db);
        for (const char* table : {"user", "files", kPatches, kDeletedPatches}) {
            db.executeUpdate(std::string("DELETE FROM ") + table);
        }
        // The tables are empty now, so the files can be numbered from 1.
        int64_t lastFileId = 0;
        // A name listed again replaces its earlier listing, versions and all, as in the
        // in-memory reading; the earlier versions are dropped below.
        BatchedInsert<FileRow> insertFiles(
            db, "INSERT OR REPLACE INTO files (rowid, filename, newest_backuptime)", 3,
            bindFileRow);
        // Two versions of a file at one backup time (a deletion stamped by a
        // client clock that lagged the server's) are in the text for good: the
        // later one wins, as it did in addFiles, instead of failing every sync.
        BatchedInsert<VersionRow> insertLive(db, std::string("INSERT OR REPLACE INTO ") + kPatches,
                                             kVersionColumnCount, bindVersionRow);
        BatchedInsert<VersionRow> insertDeleted(
            db, std::string("INSERT OR REPLACE INTO ") + kDeletedPatches, kVersionColumnCount,
            bindVersionRow);
        SQLiteStatement insertUser =
            db.prepareStatement("INSERT OR REPLACE INTO user (key, value) VALUES (?, ?)");
        ManifestReader reader(
            [&](const std::string& name, const std::vector<PatchInfo>& versions) {
                const int64_t id = ++lastFileId;
                const PatchInfo* current = nullptr;
                for (const PatchInfo& version : versions) {
                    if (!current || version.supersedes(*current)) current = &version;
                }
                const bool deleted = current && current->isDeletion();
                // The newest version is the current one, and all of them go to patches unless
                // it is a deletion.
                std::optional<uint32_t> newest;
                if (current && !deleted) newest = current->bTime();
                insertFiles.add({id, name, newest});
                BatchedInsert<VersionRow>& insert = deleted ? insertDeleted : insertLive;
                for (const PatchInfo& version : versions) {
                    insert.add({id, version});
                }
            },
            [&](std::string_view key, std::string_view value) {
                insertUser.bindString(key, 1);
                insertUser.bindString(value, 2);
                insertUser.executeUpdate();
            });
        reader.read(text);
        insertFiles.finish();
        insertLive.finish();
        insertDeleted.finish();
        dropReplacedListings(lastFileId);
        TestKillPoint::reach("manifest-importing");
        transaction.commit();
    }
    TestKillPoint::reach("manifest-imported");
    vacuumIfWorthwhile();
    return true;
}

void SQLiteManifest::dropReplacedListings(int64_t listings) {
    SQLiteDatabase& db = *db_;
    auto count = db.executeQuery("SELECT count(*) FROM files");
    if (count.nextRow() && count.longLongForIndex(0) == listings) return;
    for (const char* table : {kPatches, kDeletedPatches}) {
        db.executeUpdate(std::string("DELETE FROM ") + table +
                         " WHERE file_id NOT IN (SELECT rowid FROM files)");
    }
}

int SQLiteManifest::removeEarlierRestoreQueue() {
    try {
        const int removed = db_->executeUpdate("DELETE FROM restoring_files");
        if (removed > 0) {
            QVRLog("Removed %d files of an earlier version's restore queue: that restore cannot be "
                   "resumed",
                   removed);
        }
        return removed;
    } catch (const SQLiteException& e) {
        QVRLogWarning("Could not remove an earlier version's restore queue: %s", e.what());
        return 0;
    }
}

void SQLiteManifest::clear() {
    try {
        SQLiteTransaction transaction(*db_);
        for (const char* table : {"user", "files", kPatches, kDeletedPatches}) {
            db_->executeUpdate(std::string("DELETE FROM ") + table);
        }
        transaction.commit();
    } catch (const SQLiteException& e) {
        QVRLogWarning("Could not clear manifest: %s", e.what());
        return;
    }
    vacuumIfWorthwhile();
}

// The file's old pages are reused by what a transaction writes next, so only
// a file that has pages left over is worth rewriting.
void SQLiteManifest::vacuumIfWorthwhile() {
    try {
        if (db_->executeScalar("PRAGMA freelist_count") > 0) {
            db_->executeUpdate("VACUUM");
        }
    } catch (const SQLiteException& e) {
        QVRLogWarning("Could not vacuum manifest: %s", e.what());
    }
}

bool SQLiteManifest::addFiles(const PreparedFileList& files) {
    return addFilesInTransaction(files, std::nullopt);
}

bool SQLiteManifest::addFilesAdvancingRunningHash(const PreparedFileList& files) {
    return addFilesInTransaction(files, runningHashAfter(files));
}

bool SQLiteManifest::addFilesInTransaction(const PreparedFileList& files,
                                           const std::optional<std::string>& runningHash) {
    try {
        // Each file is looked up before it is written: a restore's connection committing in
        // between must be waited for, not fail the batch.
        SQLiteTransaction transaction(*db_, SQLiteTransaction::Mode::Immediate);
        for (const PreparedFilePtr& file : files) {
            addFile(*file);
        }
        if (runningHash) {
            // Not setUserValue: its failure would be logged, not undo the versions.
            SQLiteStatement& insert =
                statements_.statement("INSERT OR REPLACE INTO user VALUES (?,?)");
            insert.bindString(kHashKey, 1);
            insert.bindString(*runningHash, 2);
            insert.executeUpdate();
        }
        TestKillPoint::reach("manifest-adding-files");
        transaction.commit();
    } catch (const QVRException& e) {
        QVRLog("Unable to add files to manifest: %s", e.what());
        return false;
    }
    return true;
}

int64_t SQLiteManifest::fileId(const std::string& name) {
    SQLiteStatement& find = statements_.statement("SELECT rowid FROM files WHERE filename = ?");
    find.bindString(name, 1);
    SQLiteResultSet row = find.executeQuery();
    if (row.nextRow()) {
        return row.longLongForIndex(0);
    }
    SQLiteStatement& insert = statements_.statement("INSERT INTO files (filename) VALUES (?)");
    insert.bindString(name, 1);
    insert.executeUpdate();
    return db_->lastRowId();
}

void SQLiteManifest::addFile(const PreparedFile& file) {
    const std::string name = file.manifestName();
    if (!file.patchInfo) {
        throw QVRException("ManifestError", "no version for " + name);
    }
    const int64_t id = fileId(name);
    // A deletion takes the file's history to deleted_patches; a live version
    // brings it back to patches.
    const bool deleted = file.patchInfo->isDeletion();
    const std::string to = deleted ? kDeletedPatches : kPatches;
    const std::string from = deleted ? kPatches : kDeletedPatches;
    for (const std::string& sql :
         {"INSERT OR REPLACE INTO " + to + " SELECT * FROM " + from + " WHERE file_id = ?",
          "DELETE FROM " + from + " WHERE file_id = ?"}) {
        SQLiteStatement& move = statements_.statement(sql);
        move.bindInt64(id, 1);
        move.executeUpdate();
    }
    SQLiteStatement& insert =
        statements_.statement("INSERT OR REPLACE INTO " + to + " VALUES (?,?,?,?,?,?,?,?,?)");
    bindVersion(insert, 1, id, *file.patchInfo);
    insert.executeUpdate();
    // The newest of its versions now in patches, which need not be the one sent: a history
    // that came back, or a version sent late, may hold a newer one.
    SQLiteStatement& newest = statements_.statement(
        "UPDATE files SET newest_backuptime = (SELECT MAX(backuptime) FROM patches WHERE file_id "
        "= ?1) WHERE rowid = ?1");
    newest.bindInt64(id, 1);
    newest.executeUpdate();
}

void SQLiteManifest::updateRunningHash(const PreparedFileList& files) {
    setHash(runningHashAfter(files));
}

std::string SQLiteManifest::runningHashAfter(const PreparedFileList& files) {
    std::string input = hash().substr(0, 40);
    for (const PreparedFilePtr& file : files) {
        input += file->stealthFilename ? *file->stealthFilename : file->filteredFilename();
        input += file->hash;
    }
    return shaHashUTF8(input);
}

std::shared_ptr<PatchInfo> SQLiteManifest::patchInfo(const std::string& name, int64_t epoch) {
    static const std::string now = std::string("SELECT ") + kVersionColumns +
                                   " FROM patches WHERE file_id = " + kFileIdOf1 +
                                   " ORDER BY backuptime DESC LIMIT 1";
    static const std::string latest = [] {
        std::string sql;
        for (const std::string table : {kPatches, kDeletedPatches}) {
            if (!sql.empty()) sql += " UNION ALL ";
            sql += std::string("SELECT ") + kVersionColumns + " FROM " + table +
                   " WHERE file_id = " + kFileIdOf1 + " AND filesize > -1";
        }
        return sql + " ORDER BY 1 DESC LIMIT 1";
    }();
    // As of t: from patches the newest live version not after t (the one
    // before a deletion at t included); from deleted_patches the version at
    // t, when it is live.
    static const std::string asOf =
        std::string("SELECT ") + kVersionColumns + " FROM patches WHERE file_id = " + kFileIdOf1 +
        " AND filesize != -1 AND backuptime <= ?2 UNION ALL SELECT " + kVersionColumns +
        " FROM deleted_patches WHERE file_id = " + kFileIdOf1 +
        " AND filesize != -1 AND backuptime = (SELECT MAX(backuptime) FROM deleted_patches "
        "WHERE file_id = " +
        kFileIdOf1 + " AND backuptime <= ?2) ORDER BY 1 DESC LIMIT 1";

    const std::string& sql = epoch == kEpochNow ? now : epoch == kEpochLatest ? latest : asOf;
    SQLiteStatement& query = statements_.statement(sql);
    query.bindString(name, 1);
    if (query.paramCount() >= 2) {
        query.bindInt64(epoch, 2);
    }
    SQLiteResultSet row = query.executeQuery();
    return row.nextRow() ? patchInfoFromRow(row) : nullptr;
}

bool SQLiteManifest::hasFile(const std::string& name, int64_t epoch) {
    std::shared_ptr<PatchInfo> version = patchInfo(name, epoch);
    if (!version) {
        return false;
    }
    return epoch == kEpochLatest || version->fileSize() >= 0;
}

uint32_t SQLiteManifest::modifiedTime(const std::string& name) {
    std::shared_ptr<PatchInfo> version = patchInfo(name, kEpochNow);
    return version ? version->mTime() : 0;
}

int64_t SQLiteManifest::fileSize(const std::string& name) {
    std::shared_ptr<PatchInfo> version = patchInfo(name, kEpochNow);
    return version ? version->fileSize() : -1;
}

int64_t SQLiteManifest::fileCount(int64_t epoch) {
    int64_t total = 0;
    int64_t count = 0;
    totalsOver(epoch, nullptr, total, count);
    return count;
}

int64_t SQLiteManifest::totalSize(int64_t epoch) {
    int64_t total = 0;
    int64_t count = 0;
    totalsOver(epoch, nullptr, total, count);
    return total;
}

// Totals of the versions at the epoch: below a folder, or of every file with
// content when there is no folder.
void SQLiteManifest::totalsOver(int64_t epoch, const std::string* folder, int64_t& total,
                                int64_t& count) {
    std::string sql = overBothTables("SELECT COUNT(*), SizeTotal(p.filesize)",
                                     folder ? inFolder() : "p.filesize > 0", epoch);
    SQLiteStatement& query = statements_.statement(sql);
    if (folder) {
        bindFolder(query, *folder, epoch);
    } else if (epoch != kEpochLatest) {
        query.bindInt64(timeOfEpoch(epoch), 4);
    }
    SQLiteResultSet rows = query.executeQuery();
    while (rows.nextRow()) {
        count += rows.longLongForIndex(0);
        total = addSizes(total, rows.longLongForIndex(1));
    }
}

std::vector<SQLiteManifest::DirectoryEntry> SQLiteManifest::filesForDirectory(
    const std::string& folder, int64_t epoch) {
    std::string sql =
        overBothTables("SELECT SUBSTR(f.filename, ?3 + 1), p.filesize, p.attribs",
                       inFolder() + " AND HasAdditionalSlash(?3 + 1, f.filename) = 0", epoch);
    SQLiteStatement& query = statements_.statement(sql);
    bindFolder(query, folder, epoch);
    std::vector<DirectoryEntry> entries;
    SQLiteResultSet rows = query.executeQuery();
    while (rows.nextRow()) {
        entries.push_back({rows.stringForIndex(0).value_or(""), rows.longLongForIndex(1),
                           static_cast<uint64_t>(rows.longLongForIndex(2))});
    }
    return entries;
}

std::vector<std::string> SQLiteManifest::subDirectoryNamesForDirectory(const std::string& folder,
                                                                       int64_t epoch) {
    std::string sql =
        "SELECT DISTINCT SUBSTR(f.filename, ?3 + 1, HasAdditionalSlash(?3 + 1, f.filename)) "
        "FROM files f WHERE " +
        inFolder() + " AND HasAdditionalSlash(?3 + 1, f.filename) > 0 AND SUBSTR(f.filename, " +
        std::to_string(-static_cast<int>(sizeof kResourceForkPathSuffix - 1)) + ") != '" + kResourceForkPathSuffix + "'";
    if (epoch != kEpochLatest) {
        // Only files whose version at the epoch is not a deletion.
        std::string condition;
        for (const std::string table : {kPatches, kDeletedPatches}) {
            condition += condition.empty() ? " AND (" : " OR ";
            condition += "(SELECT filesize FROM " + table +
                         " WHERE file_id = f.rowid AND backuptime <= ?4 "
                         "ORDER BY backuptime DESC LIMIT 1) > -1";
        }
        sql += condition + ")";
    }
    SQLiteStatement& query = statements_.statement(sql);
    bindFolder(query, folder, epoch);
    std::vector<std::string> names;
    SQLiteResultSet rows = query.executeQuery();
    while (rows.nextRow()) {
        names.push_back(rows.stringForIndex(0).value_or(""));
    }
    return names;
}

void SQLiteManifest::totalSizeAndFileCount(int64_t& totalSize, int32_t& fileCount,
                                           const std::string& folder, int64_t epoch) {
    int64_t count = 0;
    totalsOver(epoch, &folder, totalSize, count);
    fileCount += static_cast<int32_t>(count);
}

std::vector<int64_t> SQLiteManifest::epochsWithSimpleMaps() {
    SQLiteResultSet rows = db_->executeQuery(
        "SELECT p.backuptime FROM files f JOIN patches p ON p.file_id = f.rowid "
        "WHERE f.filename = ? AND p.filesize > 0 ORDER BY p.backuptime DESC",
        {kSimpleMapName});
    std::vector<int64_t> epochs;
    while (rows.nextRow()) {
        epochs.push_back(rows.longLongForIndex(0));
    }
    return epochs;
}

void SQLiteManifest::setUserValue(const std::string& value, const std::string& key) {
    try {
        SQLiteStatement& insert = statements_.statement("INSERT OR REPLACE INTO user VALUES (?,?)");
        insert.bindString(key, 1);
        insert.bindString(value, 2);
        insert.executeUpdate();
    } catch (const SQLiteException& e) {
        QVRLog("Unable to set user info key %s = %s: %s", key.c_str(), value.c_str(), e.what());
    }
}

std::optional<std::string> SQLiteManifest::userValueForKey(
    const std::string& key, std::optional<std::string> defaultValue) {
    SQLiteStatement& query = statements_.statement("SELECT value FROM user WHERE key=?");
    query.bindString(key, 1);
    SQLiteResultSet row = query.executeQuery();
    if (row.nextRow()) {
        if (std::optional<std::string> value = row.stringForIndex(0)) {
            return value;
        }
    }
    return defaultValue;
}

}  // namespace tavi
