#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/SQLiteStatement.h"
#include "model/PreparedFile.h"
#include "model/UnreadablePaths.h"

namespace tavi {

class BackupSet;
class CurrentVersionIndex;
class PatchInfo;
class RDiffSignature;
class RunTemporaryFolder;
class SQLiteManifest;
class ScanCache;

// Decides, within a backup run, which files the run uploads, patches or
// removes, by comparing the scan cache (cache.db, attached to manifest.db's
// connection as "scancache") with the manifest's current versions:
//
// 1. Every catalogued file that is dirty or has no current version: a file
//    whose whole-second modification time and padded size equal its
//    version's, and that is still the file read for that version (its
//    identity, ReadIdentity, as the scan cache keeps it; see isUnchanged),
//    is clean again; a file gone from the disk (ENOENT, ENOTDIR) leaves
//    the catalogue; one that cannot be looked at stays dirty, among the
//    unreadable paths; any other becomes a Full record, or a Patch record when its
//    stored block signature matches the version it was made for (an
//    invalid signature is deleted, with the reason logged).
// 2. Every file with a current version that the catalogue no longer holds
//    (gone from the disk or from the selection): a Deleted record.
//
// When the scan cache's bookkeeping was made against this manifest (its
// running hash matches), the same result comes from what changed alone: the
// rows that are dirty or not marked sent (a partial index), and the paths of
// sent files that left the catalogue. Otherwise (a new or re-downloaded
// manifest, a full scan, a batch whose recording was cut off) each database
// is read whole: the manifest's current names are held in memory
// (CurrentVersionIndex, some 75 MB for a million files), the catalogue is
// streamed past them, and the bookkeeping is made afresh. Either way only
// files that need a look cost a lookup of their attributes, and only files
// the manifest holds a lookup of their version and their stored signature (a
// new file has neither).
//
// Each record goes to the sink as it is made (the run's to-do list, which
// keeps none of them in memory), or, without a sink, into records().
//
// It also writes the category map "simple.map" into the run's temporary
// folder: the active backup sets, then each path in a set with its set ids,
// in path order, newlines escaped as on the wire, so the map's digest only
// changes with its content. The paths' lines are kept in the scan cache and
// built again only when set membership changed.
//
// Runs on the backup thread while the run holds the service's scan-cache
// lock; it changes the scan cache (clean marks, deleted rows) before the map
// is written.
class ChangeDetection {
  public:
    // The run's result when the category map cannot be written.
    static constexpr int kCategoryMapNotWritten = -7;
    static constexpr char kCategoryMapName[] = "simple.map";
    // The size from which the map's built lines are written and kept.
    static constexpr size_t kSetMemberChunk = size_t{1} << 20;

    // How a run found its files.
    enum class Selection { FromBookkeeping, WholeComparison };

    // Takes each new, changed or deleted file's record, in the order found.
    using RecordSink = std::function<void(PreparedFilePtr)>;

    // `allowed` FromBookkeeping lets the run use the bookkeeping when it can be
    // trusted; WholeComparison always compares the whole catalogue.
    ChangeDetection(ScanCache& scanCache, SQLiteManifest& manifest,
                    std::vector<std::shared_ptr<BackupSet>> backupSets, RunTemporaryFolder& folder,
                    Selection allowed = Selection::FromBookkeeping, RecordSink sink = nullptr);

    // 0, or -7 (logged) when the map cannot be written, after the scan cache
    // was updated. SQLite failures raise SQLiteException.
    int run();

    // New, changed and deleted files, in the order found, when there is no sink.
    const PreparedFileList& records() const { return records_; }
    // The map's record (path, Full, stealth name "simple.map"), which the run
    // appends after its statistics; nullptr until the map is written.
    const PreparedFilePtr& categoryMapRecord() const { return categoryMap_; }
    // The way run() chose, once it ran.
    Selection selection() const { return selection_; }
    // Catalogued paths that could not be looked at (for any reason but their being gone): their
    // rows stay dirty for the next run, and the run must not say it succeeded.
    const UnreadablePaths& unreadable() const { return unreadable_; }

    // The order of a run's records: deleted files by name, then the others
    // from the smallest padded size up, then the category map. -1, 0 or 1.
    static int compareFilesize(const PreparedFile& a, const PreparedFile& b);
    static void sortRecords(PreparedFileList& records);

  private:
    bool bookkeepingMatches(const std::string& manifestHash);
    void compareWholeCatalogue(const std::string& manifestHash);
    void findDirtyAndUnsentFiles(CurrentVersionIndex& current);
    void selectFromBookkeeping();
    void findUnsettledFiles();
    void findRemovedFiles();
    // The newest backup time of the path's current version; nothing when the
    // manifest holds none.
    std::optional<uint32_t> newestVersionTime(const std::string& path);
    // Clean marks, sent marks and rows of vanished files, in the caller's
    // transaction.
    void writeCatalogueChanges();
    void addDeletedRecord(std::string path, uint32_t newestBackupTime);
    // Finds a file clean again, gone, unreadable for now, or in need of a
    // record; answers whether it left the disk. `known`: the manifest holds
    // a current version of it.
    bool examine(const std::string& path, int64_t fileId, bool known);
    bool isUnchanged(const std::string& path, const PatchInfo& version, const struct stat& info);
    void emit(PreparedFilePtr record);
    // Patch with the stored signature when it fits the current version;
    // otherwise the signature goes and the record stays Full.
    void choosePatch(PreparedFile& record, const PatchInfo* version);
    // False, with the reason logged, when the signature was not made for
    // the current version.
    static bool signatureFits(const RDiffSignature& signature, const PatchInfo* version,
                              const std::string& path);
    static std::optional<std::string> signatureMismatch(const RDiffSignature& signature,
                                                        const PatchInfo* version);
    void findDeletedFiles(const CurrentVersionIndex& current);
    bool writeCategoryMap();
    // False when a write failed.
    bool writeCategories(FILE* map);
    // The lines of set members, kept by the scan cache or built (and kept) afresh.
    bool writeSetMembers(FILE* map);
    bool buildSetMembers(FILE* map);

    ScanCache& scanCache_;
    SQLiteManifest& manifest_;
    std::vector<std::shared_ptr<BackupSet>> backupSets_;
    RunTemporaryFolder& folder_;
    Selection allowed_;
    Selection selection_ = Selection::WholeComparison;
    RecordSink sink_;
    PreparedFileList records_;
    // The paths of the Deleted records, kept apart since a sink keeps no record here.
    std::vector<std::string> deletedPaths_;
    UnreadablePaths unreadable_;
    std::vector<int64_t> clean_;
    std::vector<int64_t> missing_;
    std::vector<int64_t> sent_;
    std::vector<int64_t> unsent_;
    std::optional<SQLiteStatement> newestVersionQuery_;
    PreparedFilePtr categoryMap_;
};

}  // namespace tavi
