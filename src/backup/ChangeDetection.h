#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/PreparedFile.h"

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
//    version's is clean again; a file gone from the disk leaves the
//    catalogue; any other becomes a Full record, or a Patch record when its
//    stored block signature matches the version it was made for (an
//    invalid signature is deleted, with the reason logged).
// 2. Every file with a current version that the catalogue no longer holds
//    (gone from the disk or from the selection): a Deleted record.
//
// Each database is read once: the manifest's current names are held in
// memory (CurrentVersionIndex, some 75 MB for a million files), and the
// catalogue is streamed past them; only files that need a look cost a
// lookup of their attributes, and only files the manifest holds a lookup of
// their version and their stored signature (a new file has neither).
//
// Each record goes to the sink as it is made (the run's to-do list, which
// keeps none of them in memory), or, without a sink, into records().
//
// It also writes the category map "simple.map" into the run's temporary
// folder: the active backup sets, then each path in a set with its set ids,
// in path order, newlines escaped as on the wire, so the map's digest only
// changes with its content.
//
// Runs on the backup thread while the run holds the service's scan-cache
// lock; it changes the scan cache (clean marks, deleted rows) before the map
// is written.
class ChangeDetection {
  public:
    // The run's result when the category map cannot be written.
    static constexpr int kCategoryMapNotWritten = -7;
    static constexpr char kCategoryMapName[] = "simple.map";

    // Takes each new, changed or deleted file's record, in the order found.
    using RecordSink = std::function<void(PreparedFilePtr)>;

    ChangeDetection(ScanCache& scanCache, SQLiteManifest& manifest,
                    std::vector<std::shared_ptr<BackupSet>> backupSets, RunTemporaryFolder& folder,
                    RecordSink sink = nullptr);

    // 0, or -7 (logged) when the map cannot be written, after the scan cache
    // was updated. SQLite failures raise SQLiteException.
    int run();

    // New, changed and deleted files, in the order found, when there is no sink.
    const PreparedFileList& records() const { return records_; }
    // The map's record (path, Full, stealth name "simple.map"), which the run
    // appends after its statistics; nullptr until the map is written.
    const PreparedFilePtr& categoryMapRecord() const { return categoryMap_; }

    // The order of a run's records: deleted files by name, then the others
    // from the smallest padded size up, then the category map. -1, 0 or 1.
    static int compareFilesize(const PreparedFile& a, const PreparedFile& b);
    static void sortRecords(PreparedFileList& records);

  private:
    void findDirtyAndUnsentFiles(CurrentVersionIndex& current);
    // Finds a file clean again, gone, unreadable for now, or in need of a
    // record; answers whether it left the disk. `known`: the manifest holds
    // a current version of it.
    bool examine(const std::string& path, int64_t fileId, bool known);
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
    bool writeFiles(FILE* map);

    ScanCache& scanCache_;
    SQLiteManifest& manifest_;
    std::vector<std::shared_ptr<BackupSet>> backupSets_;
    RunTemporaryFolder& folder_;
    RecordSink sink_;
    PreparedFileList records_;
    std::vector<int64_t> clean_;
    std::vector<int64_t> missing_;
    PreparedFilePtr categoryMap_;
};

}  // namespace tavi
