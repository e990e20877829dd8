#include "backup/ChangeDetection.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <unordered_map>
#include <utility>

#include "backup/CurrentVersionIndex.h"
#include "backup/RunTemporaryFolder.h"
#include "foundation/QVRLog.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteTransaction.h"
#include "foundation/StringAdditions.h"
#include "foundation/TestKillPoint.h"
#include "model/BackupSet.h"
#include "model/PatchInfo.h"
#include "model/ReadIdentity.h"
#include "model/SQLiteManifest.h"
#include "model/ScanCache.h"
#include "transfer/Encrypter.h"
#include "transfer/RDiffSignature.h"
#include "transfer/Sha0.h"

namespace tavi {

namespace {

constexpr char kFoldersQuery[] = "SELECT rowid, path FROM scancache.paths";
constexpr char kCatalogueQuery[] =
    "SELECT rowid, path_id, filename, dirty IS NOT NULL, sent FROM scancache.files";
// In row order, as the whole comparison finds them.
constexpr char kUnsettledQuery[] =
    "SELECT f.rowid, p.path, f.filename, f.dirty IS NOT NULL, f.sent FROM scancache.files AS f "
    "INDEXED BY files_unsettled_idx JOIN scancache.paths AS p ON p.rowid = f.path_id WHERE "
    "f.dirty IS NOT NULL OR f.sent = 0 ORDER BY f.rowid";
constexpr char kRemovedQuery[] = "SELECT path FROM scancache.removed";
constexpr char kNewestVersionQuery[] =
    "SELECT MAX(p.backuptime) FROM main.files AS f JOIN main.patches AS p ON p.file_id = f.rowid "
    "WHERE f.filename = ?";
constexpr char kSetFilesQuery[] =
    "SELECT fullpath, set_id FROM scancache.set_files ORDER BY fullpath, set_id";

// cache.db stays attached to this thread's manifest connection while the
// passes run, and no longer: a later run on the same thread attaches afresh.
class Attachment {
  public:
    Attachment(ScanCache& scanCache, SQLiteManifest& manifest) : manifest_(manifest) {
        scanCache.attachFromDatabase(manifest.db(), ScanCache::kAttachName);
    }
    ~Attachment() {
        try {
            manifest_.db().executeUpdate(std::string("DETACH DATABASE ") + ScanCache::kAttachName);
        } catch (const SQLiteException& e) {
            QVRLogWarning("Could not detach the scan cache: %s", e.reason().c_str());
        }
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

  private:
    SQLiteManifest& manifest_;
};

std::string formatted(const char* format, ...) QVR_PRINTF(1, 2);
std::string formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

bool matchesVersion(const PatchInfo& version, const struct stat& info) {
    return PatchInfo::clampedTime(info.st_mtim.tv_sec) == version.mTime() &&
           Encrypter::paddedSizeForSize(info.st_size) == version.fileSize();
}

}  // namespace

ChangeDetection::ChangeDetection(ScanCache& scanCache, SQLiteManifest& manifest,
                                 std::vector<std::shared_ptr<BackupSet>> backupSets,
                                 RunTemporaryFolder& folder, Selection allowed, RecordSink sink)
    : scanCache_(scanCache),
      manifest_(manifest),
      backupSets_(std::move(backupSets)),
      folder_(folder),
      allowed_(allowed),
      sink_(std::move(sink)) {}

int ChangeDetection::run() {
    scanCache_.addMissingFileSizes();
    Attachment attachment(scanCache_, manifest_);
    const std::string manifestHash = manifest_.hash();
    if (allowed_ == Selection::FromBookkeeping && bookkeepingMatches(manifestHash)) {
        selectFromBookkeeping();
    } else {
        compareWholeCatalogue(manifestHash);
    }
    newestVersionQuery_.reset();
    return writeCategoryMap() ? 0 : kCategoryMapNotWritten;
}

bool ChangeDetection::bookkeepingMatches(const std::string& manifestHash) {
    const std::optional<std::string> madeAgainst = scanCache_.bookkeepingManifestHash();
    if (madeAgainst == manifestHash) return true;
    QVRLog("The scan cache's bookkeeping does not match the manifest; comparing all files");
    return false;
}

void ChangeDetection::compareWholeCatalogue(const std::string& manifestHash) {
    selection_ = Selection::WholeComparison;
    // A catalogue that no full scan filled lacks files still on the disk: what it lacks is no
    // deletion, and no bookkeeping is made against it, so each run compares it whole until
    // the full scan it asked for fills it.
    const bool filled = scanCache_.filledByFullScan();
    if (!filled) QVRLogWarning("No full scan filled the scan cache; recording no deletions");
    CurrentVersionIndex current(manifest_.db());
    findDirtyAndUnsentFiles(current);
    if (filled) findDeletedFiles(current);
    SQLiteTransaction changes = scanCache_.transaction();
    writeCatalogueChanges();
    if (filled) {
        scanCache_.replaceRemovedPaths(deletedPaths_);
        scanCache_.setBookkeepingManifestHash(manifestHash);
    }
    changes.commit();
    TestKillPoint::reach("catalogue-tidied");
}

void ChangeDetection::selectFromBookkeeping() {
    selection_ = Selection::FromBookkeeping;
    findUnsettledFiles();
    {
        SQLiteTransaction changes = scanCache_.transaction();
        writeCatalogueChanges();
        changes.commit();
    }
    TestKillPoint::reach("catalogue-tidied");
    // After the rows of vanished files went: their paths are among the removed now.
    findRemovedFiles();
}

// The sent marks first: a row that goes leaves its path among the removed only
// when it is marked sent.
void ChangeDetection::writeCatalogueChanges() {
    scanCache_.markFilesClean(clean_);
    scanCache_.setFilesSent(sent_, true);
    scanCache_.setFilesSent(unsent_, false);
    scanCache_.deleteFiles(missing_);
    clean_.clear();
    sent_.clear();
    unsent_.clear();
    missing_.clear();
}

// The rows the bookkeeping does not vouch for: dirty ones, and those not marked
// sent (new rows, and rows whose version was not there when they were last
// looked at), whose mark is put right here.
void ChangeDetection::findUnsettledFiles() {
    QVRLog("Processing changed and unsent files in scan cache");
    auto rows = manifest_.db().executeQuery(kUnsettledQuery);
    std::string path;
    while (rows.nextRow()) {
        path = rows.stringForIndex(1).value_or("");
        if (path != "/") path += "/";
        path += rows.stringForIndex(2).value_or("");
        const int64_t fileId = rows.longLongForIndex(0);
        bool sent = rows.boolForIndex(4);
        if (!sent && newestVersionTime(path)) {
            sent = true;
            sent_.push_back(fileId);
        }
        if (rows.boolForIndex(3) || !sent) examine(path, fileId, sent);
    }
}

// A removed path is a deletion to record while no row holds it again and the
// manifest still holds a current version of it; otherwise it is settled.
void ChangeDetection::findRemovedFiles() {
    QVRLog("Processing files removed from scan cache");
    std::vector<std::string> removed;
    auto rows = manifest_.db().executeQuery(kRemovedQuery);
    while (rows.nextRow()) removed.push_back(rows.stringForIndex(0).value_or(""));
    rows.finalize();
    std::vector<std::string> settled;
    for (std::string& path : removed) {
        std::optional<uint32_t> newest;
        if (!scanCache_.holdsPath(path)) newest = newestVersionTime(path);
        if (newest) {
            addDeletedRecord(std::move(path), *newest);
        } else {
            settled.push_back(std::move(path));
        }
    }
    if (settled.empty()) return;
    SQLiteTransaction changes = scanCache_.transaction();
    scanCache_.forgetRemovedPaths(settled);
    changes.commit();
}

std::optional<uint32_t> ChangeDetection::newestVersionTime(const std::string& path) {
    if (!newestVersionQuery_) {
        newestVersionQuery_.emplace(manifest_.db().prepareStatement(kNewestVersionQuery));
    }
    newestVersionQuery_->bindString(path, 1);
    auto row = newestVersionQuery_->executeQuery();
    if (!row.nextRow() || row.indexIsNull(0)) return std::nullopt;
    return static_cast<uint32_t>(row.longLongForIndex(0));
}

// Every catalogued file that is dirty or has no current version. The full
// paths are joined here as the view full_paths joins them: reading the
// tables is several times faster than reading the view.
void ChangeDetection::findDirtyAndUnsentFiles(CurrentVersionIndex& current) {
    QVRLog("Processing files in scan cache");
    std::unordered_map<int64_t, std::string> folders;
    auto folderRows = manifest_.db().executeQuery(kFoldersQuery);
    while (folderRows.nextRow()) {
        std::string folder = folderRows.stringForIndex(1).value_or("");
        if (folder != "/") folder += "/";
        folders.emplace(folderRows.longLongForIndex(0), std::move(folder));
    }
    folderRows.finalize();

    auto rows = manifest_.db().executeQuery(kCatalogueQuery);
    std::string path;
    while (rows.nextRow()) {
        auto folder = folders.find(rows.longLongForIndex(1));
        if (folder == folders.end()) continue;
        path = folder->second;
        path += rows.stringForIndex(2).value_or("");
        const int64_t fileId = rows.longLongForIndex(0);
        std::optional<size_t> sent = current.find(path);
        if (sent.has_value() != rows.boolForIndex(4)) {
            (sent ? sent_ : unsent_).push_back(fileId);
        }
        bool stillCatalogued = true;
        if (rows.boolForIndex(3) || !sent)
            stillCatalogued = !examine(path, fileId, sent.has_value());
        // A catalogued file is not reported deleted, unless it left the disk.
        if (sent) current.setMatched(*sent, stillCatalogued);
    }
}

bool ChangeDetection::examine(const std::string& path, int64_t fileId, bool known) {
    // Without a current version there is nothing to compare with or to patch.
    std::shared_ptr<PatchInfo> version = known ? manifest_.patchInfo(path, 0) : nullptr;
    struct stat info {};
    const int statError = lstat(path.c_str(), &info) == 0 ? 0 : errno;
    if (version && statError == 0 && isUnchanged(path, *version, info)) {
        clean_.push_back(fileId);
        return false;
    }
    if (UnreadablePaths::meansGone(statError)) {
        missing_.push_back(fileId);
        return true;
    }
    if (statError != 0) {
        // Looked at again by the next run: the row keeps its dirty mark, and the run says so.
        unreadable_.add(path, statError);
        return false;
    }
    auto record = std::make_shared<PreparedFile>();
    record->filename = path;
    record->id = fileId;
    // Under the scan-cache lock: no change slips in between the look and the copy.
    record->changeGeneration = scanCache_.changeGeneration(fileId);
    record->fileSize = static_cast<uint64_t>(Encrypter::paddedSizeForSize(info.st_size));
    record->backupType = PreparedFile::BackupType::Full;
    if (known) choosePatch(*record, version.get());
    emit(std::move(record));
    return false;
}

// The manifest's whole seconds and padded size cannot tell a save made in the second the version
// was read, nor new content copied in with the old time kept: the file must still be what was
// read. A path without a kept identity for its version (cache.db lost or replaced, an install
// from before identities, a commit cut off after the manifest took the version) is read again
// and offered: content the server holds costs no upload, and the read keeps its identity.
bool ChangeDetection::isUnchanged(const std::string& path, const PatchInfo& version,
                                  const struct stat& info) {
    if (!matchesVersion(version, info)) return false;
    const std::optional<ReadIdentity> kept = scanCache_.readIdentity(path, version.bTime());
    return kept && *kept == ReadIdentity::of(info);
}

void ChangeDetection::emit(PreparedFilePtr record) {
    if (sink_) {
        sink_(std::move(record));
    } else {
        records_.push_back(std::move(record));
    }
}

void ChangeDetection::choosePatch(PreparedFile& record, const PatchInfo* version) {
    std::shared_ptr<RDiffSignature> signature = RDiffSignature::signatureForFile(record.filename);
    if (!signature) return;
    if (!signatureFits(*signature, version, record.filename)) {
        signature->remove();
        return;
    }
    QVRLogDebug("Marking file for patching %s", QVRLogName(record.filename).c_str());
    record.backupType = PreparedFile::BackupType::Patch;
    record.oldRDiffSignature = std::move(signature);
}

bool ChangeDetection::signatureFits(const RDiffSignature& signature, const PatchInfo* version,
                                    const std::string& path) {
    std::optional<std::string> reason = signatureMismatch(signature, version);
    if (!reason) return true;
    QVRLogWarning("Removing invalid rdiff signature for file: %s", QVRLogName(path).c_str());
    QVRLogWarning("%s", reason->c_str());
    return false;
}

std::optional<std::string> ChangeDetection::signatureMismatch(const RDiffSignature& signature,
                                                              const PatchInfo* version) {
    if (!version) return "--> Patch info does not exist in manifest";
    if (signature.backupTime() != version->bTime()) {
        return formatted("--> Signature backup time (%lu) does not match patch backup time (%lu)",
                         static_cast<unsigned long>(signature.backupTime()),
                         static_cast<unsigned long>(version->bTime()));
    }
    if (signature.mTime() != version->mTime()) {
        return formatted(
            "--> Signature modification time (%lu) does not match patch modification time (%lu)",
            static_cast<unsigned long>(signature.mTime()),
            static_cast<unsigned long>(version->mTime()));
    }
    if (signature.fileSize() != version->fileSize()) {
        return formatted("--> Signature file size (%llu) does not match patch file size (%llu)",
                         static_cast<unsigned long long>(signature.fileSize()),
                         static_cast<unsigned long long>(version->fileSize()));
    }
    if (signature.patchSize() != version->patchSize()) {
        return formatted("--> Signature patch size (%ld) does not match patch size (%ld)",
                         static_cast<long>(signature.patchSize()),
                         static_cast<long>(version->patchSize()));
    }
    if (!std::equal(signature.patchHash().begin(), signature.patchHash().end(), version->hash())) {
        return formatted("--> Signature patch hash (%s) does not match patch hash (%sd)",
                         Sha0::hex(signature.patchHash()).c_str(), version->hashString().c_str());
    }
    return std::nullopt;
}

void ChangeDetection::findDeletedFiles(const CurrentVersionIndex& current) {
    QVRLog("Processing files in manifest but not in scan cache");
    current.forEachUnmatched([this](std::string_view name, uint32_t newestBackupTime) {
        // Internal files ("simple.map") are not local paths.
        if (name.empty() || name[0] != '/') return;
        addDeletedRecord(std::string(name), newestBackupTime);
    });
}

void ChangeDetection::addDeletedRecord(std::string path, uint32_t newestBackupTime) {
    deletedPaths_.push_back(path);
    auto record = std::make_shared<PreparedFile>();
    record->filename = std::move(path);
    record->backupType = PreparedFile::BackupType::Deleted;
    record->lastBackupTime = newestBackupTime;
    emit(std::move(record));
}

bool ChangeDetection::writeCategoryMap() {
    const std::string path = folder_.path() + "/" + kCategoryMapName;
    int fd = folder_.createFile(kCategoryMapName, 0600);
    FILE* map = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!map) {
        if (fd >= 0) close(fd);
        QVRLog("Could not open %s for writing; exiting", QVRLogName(path).c_str());
        return false;
    }
    bool written = writeCategories(map);
    TestKillPoint::reach("category-map-writing");
    written = written && writeSetMembers(map);
    written = fclose(map) == 0 && written;
    if (!written) {
        QVRLog("Could not write %s; exiting", QVRLogName(path).c_str());
        return false;
    }
    categoryMap_ = std::make_shared<PreparedFile>();
    categoryMap_->filename = path;
    categoryMap_->backupType = PreparedFile::BackupType::Full;
    categoryMap_->stealthFilename = kCategoryMapName;
    return true;
}

bool ChangeDetection::writeCategories(FILE* map) {
    bool ok = fputs("CATEGORIES\n", map) >= 0;
    for (const auto& set : backupSets_) {
        if (!set->isActive()) continue;
        ok = ok &&
             fprintf(map, "%d|%s\n", set->ident(), qvrEscapeFilename(set->name()).c_str()) >= 0;
    }
    return ok && fputs("\nFILES\n", map) >= 0;
}

// The members' lines change only with membership, and building them sorts every member: they
// are kept in the scan cache and built again only after a change. The transaction holds off
// any change between building them and keeping them.
bool ChangeDetection::writeSetMembers(FILE* map) {
    SQLiteTransaction keeping = scanCache_.transaction();
    bool ok = true;
    const bool kept = scanCache_.readKeptSetMemberLines([&](const Bytes& chunk) {
        ok = fwrite(chunk.data(), 1, chunk.size(), map) == chunk.size();
        return ok;
    });
    if (!kept) ok = buildSetMembers(map);
    // Lines half written are not kept.
    if (ok) keeping.commit();
    return ok;
}

bool ChangeDetection::buildSetMembers(FILE* map) {
    auto rows = manifest_.db().executeQuery(kSetFilesQuery);
    std::string lines;
    std::string currentPath;
    bool any = false;
    // Written and kept a chunk at a time, so that a million members take little memory.
    auto flush = [&] {
        const bool written = fwrite(lines.data(), 1, lines.size(), map) == lines.size();
        if (written) scanCache_.keepSetMemberLines(lines);
        lines.clear();
        return written;
    };
    bool ok = true;
    while (ok && rows.nextRow()) {
        std::string path = rows.stringForIndex(0).value_or("");
        const std::string id = std::to_string(rows.longLongForIndex(1));
        if (any && path == currentPath) {
            lines += "," + id;
            continue;
        }
        if (any) lines += '\n';
        if (lines.size() >= kSetMemberChunk) ok = flush();
        currentPath = std::move(path);
        lines += qvrEscapeFilename(currentPath) + "|" + id;
        any = true;
    }
    if (any) lines += '\n';
    return ok && flush();
}

int ChangeDetection::compareFilesize(const PreparedFile& a, const PreparedFile& b) {
    auto order = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
    if (a.fileSize && b.fileSize) return order(*a.fileSize, *b.fileSize);
    const bool aDeleted = a.backupType == PreparedFile::BackupType::Deleted;
    const bool bDeleted = b.backupType == PreparedFile::BackupType::Deleted;
    if (aDeleted && bDeleted) return order(a.filename, b.filename);
    if (aDeleted || bDeleted) return aDeleted ? -1 : 1;
    if (a.fileSize || b.fileSize) return a.fileSize ? -1 : 1;
    return 0;
}

void ChangeDetection::sortRecords(PreparedFileList& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const PreparedFilePtr& a, const PreparedFilePtr& b) {
                         return compareFilesize(*a, *b) < 0;
                     });
}

}  // namespace tavi
