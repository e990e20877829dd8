#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/PatchInfo.h"
#include "model/ReadIdentity.h"

namespace tavi {

class RDiffSignature;

// Names of the record's entries, kept for log lines that name them.
inline constexpr char KorvelPreparedFileFilenameKey[] = "KorvelPreparedFileFilenameKey";
inline constexpr char KorvelPreparedFileIdKey[] = "KorvelPreparedFileIdKey";
inline constexpr char KorvelPreparedFileFileSizeKey[] = "KorvelPreparedFileFileSizeKey";
inline constexpr char KorvelPreparedFileBackupTypeKey[] = "KorvelPreparedFileBackupTypeKey";
inline constexpr char KorvelPreparedFileOldRDiffSignatureKey[] =
    "KorvelPreparedFileOldRDiffSignatureKey";
inline constexpr char KorvelPreparedFileStealthFilenameKey[] =
    "KorvelPreparedFileStealthFilenameKey";
inline constexpr char KorvelPreparedFileFilteredFilenameKey[] =
    "KorvelPreparedFileFilteredFilenameKey";
inline constexpr char KorvelPreparedFileNewRDiffSignatureKey[] =
    "KorvelPreparedFileNewRDiffSignatureKey";
inline constexpr char KorvelPreparedFileSegmentBasenameKey[] =
    "KorvelPreparedFileSegmentBasenameKey";
inline constexpr char KorvelPreparedFileHashKey[] = "KorvelPreparedFileHashKey";
inline constexpr char KorvelPreparedFileFragHashesKey[] = "KorvelPreparedFileFragHashesKey";
inline constexpr char KorvelPreparedFilePatchInfoKey[] = "KorvelPreparedFilePatchInfoKey";
inline constexpr char KorvelPreparedFilePrepareDurationKey[] =
    "KorvelPreparedFilePrepareDurationKey";
inline constexpr char KorvelPreparedFileFailedOpenWithErrorKey[] = "FailedOpenWithError";
inline constexpr char KorvelPreparedFileFailedKey[] = "KorvelPreparedFileFailedKey";
inline constexpr char KorvelPreparedFileKorvelAlreadyHasKey[] =
    "KorvelPreparedFileKorvelAlreadyHasKey";
inline constexpr char KorvelPreparedFileSendDurationKey[] = "KorvelPreparedFileSendDurationKey";
inline constexpr char KorvelPreparedFileStatusKey[] = "KorvelPreparedFileStatusKey";
inline constexpr char KorvelPreparedFileStatusSent[] = "KorvelPreparedFileStatusSent";
inline constexpr char KorvelSendFileFailedKey[] = "KorvelSendFileFailedKey";

inline constexpr char KorvelPreparedFileBackupTypeFull[] = "KorvelPreparedFileBackupTypeFull";
inline constexpr char KorvelPreparedFileBackupTypePatch[] = "KorvelPreparedFileBackupTypePatch";
inline constexpr char KorvelPreparedFileBackupTypeDeleted[] = "KorvelPreparedFileBackupTypeDeleted";

// The server-side name of the category map.
inline constexpr char kSimpleMapName[] = "simple.map";

// One file that a backup run uploads, changes or removes. The run's threads
// (and the notifications they post) share the same object through
// std::shared_ptr: each stage adds its entries to the record the earlier
// stages made, and one thread writes it at a time, in pipeline order.
struct PreparedFile {
    enum class BackupType { Full, Patch, Deleted };

    // Set by the backup run.
    std::string filename;              // absolute local path (the map's path for the map)
    std::optional<int64_t> id;         // scan-cache row id; new and changed files only
    std::optional<uint64_t> fileSize;  // size padded for the cipher; new and changed files
    BackupType backupType = BackupType::Full;
    std::shared_ptr<RDiffSignature> oldRDiffSignature;  // Patch records only
    std::optional<std::string> stealthFilename;         // "simple.map" for the category map
    std::optional<uint32_t> lastBackupTime;  // Deleted records: the newest version's time
    // The scan-cache row's change generation when change detection made the record: the commit
    // leaves the row dirty when a change was reported since (ChangeGenerations).
    uint64_t changeGeneration = 0;

    // Set by the prepare thread.
    std::shared_ptr<RDiffSignature> newRDiffSignature;
    std::string segmentBasename;
    std::string hash;  // 40 lower-case hexadecimal digits
    std::vector<std::string> fragHashes;
    std::shared_ptr<PatchInfo> patchInfo;
    std::optional<double> prepareDuration;
    std::optional<int> failedOpenWithError;
    bool failed = false;
    // The file's size or modification time changed while it was read (what went is the read
    // after): a program may be writing it still, unreported, so its row stays dirty.
    bool changedWhileRead = false;
    // The file as it was when its read began: the commit keeps it for the version, so that a
    // write after the read leaves the file different from what was sent.
    std::optional<ReadIdentity> readIdentity;

    // Set by the storage-server client and the send thread.
    bool korvelAlreadyHas = false;
    std::optional<double> sendDuration;
    bool sent = false;
    bool sendFileFailed = false;

    // The name the server knows the file by: the file name with its newlines
    // escaped, computed on first use and then kept, even if filename changes.
    std::string filteredFilename();
    // The name under which the manifest and the running hash record the file.
    std::string manifestName() const;

    static const char* backupTypeName(BackupType type);

  private:
    std::optional<std::string> filteredFilename_;
};

using PreparedFilePtr = std::shared_ptr<PreparedFile>;
using PreparedFileList = std::vector<PreparedFilePtr>;

}  // namespace tavi
