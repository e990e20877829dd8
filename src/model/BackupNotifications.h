#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/QVRError.h"
#include "model/PreparedFile.h"
#include "runtime/NotificationCenter.h"
#include "runtime/Value.h"

// The notifications of a backup run. Each name's text is the name itself, so
// a name that arrives from another program equals the local constant.
//
// What the run reports (a record, a number, a dictionary, the run's error)
// travels in userInfo under kBackupNotificationPayloadKey; the notification's
// object is the poster (the backup service) or, for per-file notifications,
// the record itself, so observers can also match it by identity.

namespace tavi {

inline constexpr char kBackupNotificationPayloadKey[] = "object";

// Posted inside the service and also sent to registered clients.
inline constexpr char QVRBackupStartedNotification[] = "QVRBackupStartedNotification";
inline constexpr char QVRBackupCheckingForUpdateNotification[] =
    "QVRBackupCheckingForUpdateNotification";
inline constexpr char QVRBackupInstallingUpdateNotification[] =
    "QVRBackupInstallingUpdateNotification";
inline constexpr char QVRBackupFinishedNotification[] = "QVRBackupFinishedNotification";
// Sent to clients only, never posted inside the service. userInfo: "Version"
// (string), "URL" (string), "Required" (bool).
inline constexpr char QVRUpdateAvailableNotification[] = "QVRUpdateAvailableNotification";
inline constexpr char kUpdateAvailableVersionKey[] = "Version";
inline constexpr char kUpdateAvailableURLKey[] = "URL";
inline constexpr char kUpdateAvailableRequiredKey[] = "Required";

// Posted inside the service only.
inline constexpr char QVRBackupLoadConfigurationStartedNotification[] =
    "QVRBackupLoadConfigurationStartedNotification";
inline constexpr char QVRBackupScanStartedNotification[] = "QVRBackupScanStartedNotification";
inline constexpr char QVRBackupScanFinishedNotification[] = "QVRBackupScanFinishedNotification";
inline constexpr char QVRBackupGetManifestHashStartedNotification[] =
    "QVRBackupGetManifestHashStartedNotification";
inline constexpr char QVRBackupGetManifestHashFinishedNotification[] =
    "QVRBackupGetManifestHashFinishedNotification";
inline constexpr char QVRBackupGetManifestStartedNotification[] =
    "QVRBackupGetManifestStartedNotification";
inline constexpr char QVRBackupGetManifestFinishedNotification[] =
    "QVRBackupGetManifestFinishedNotification";
inline constexpr char QVRBackupBuildBackupSetStartedNotification[] =
    "QVRBackupBuildBackupSetStartedNotification";
// Payload: a dictionary of BuildBackupSetTotals.
inline constexpr char QVRBackupBuildBackupSetFinishedNotification[] =
    "QVRBackupBuildBackupSetFinishedNotification";
inline constexpr char QVRBackupPrepareSendThreadsStartedNotification[] =
    "QVRBackupPrepareSendThreadsStartedNotification";
// Payload: the record.
inline constexpr char QVRBackupPrepareFileStartedNotification[] =
    "QVRBackupPrepareFileStartedNotification";
// Payload: unsigned 64-bit bytes read since the last post.
inline constexpr char QVRBackupBytesPreparedNotification[] = "QVRBackupBytesPreparedNotification";
// Payload: the record.
inline constexpr char QVRBackupPrepareFileFinishedNotification[] =
    "QVRBackupPrepareFileFinishedNotification";
// Payload: signed 64-bit change.
inline constexpr char QVRBackupChangeBytesToPrepareNotification[] =
    "QVRBackupChangeBytesToPrepareNotification";
inline constexpr char QVRBackupChangeBytesToSendNotification[] =
    "QVRBackupChangeBytesToSendNotification";
inline constexpr char QVRBackupAllFilesPreparedNotification[] =
    "QVRBackupAllFilesPreparedNotification";
inline constexpr char QVRBackupSendPatchListStartedNotification[] =
    "QVRBackupSendPatchListStartedNotification";
// Payload: unsigned 64-bit bytes (patch size x 4/3).
inline constexpr char QVRBackupFileAlreadyOnServerNotification[] =
    "QVRBackupFileAlreadyOnServerNotification";
// Payload: the record.
inline constexpr char QVRBackupSendFileStartedNotification[] =
    "QVRBackupSendFileStartedNotification";
// Payload: 32-bit bytes sent since the last post (negative after a failure).
inline constexpr char QVRBackupBytesSentNotification[] = "QVRBackupBytesSentNotification";
// Payload: the record.
inline constexpr char QVRBackupSendFileFinishedNotification[] =
    "QVRBackupSendFileFinishedNotification";
inline constexpr char QVRBackupWaitingForAcksNotification[] = "QVRBackupWaitingForAcksNotification";
inline constexpr char QVRBackupAllFilesSentNotification[] = "QVRBackupAllFilesSentNotification";
// Payload: a dictionary whose "failures" is the list of failed records.
inline constexpr char QVRBackupPrepareSendThreadsFinishedNotification[] =
    "QVRBackupPrepareSendThreadsFinishedNotification";

// Keys of the two dictionary payloads.
inline constexpr char kBuildBackupSetFilesKey[] = "files";
inline constexpr char kBuildBackupSetSizeKey[] = "size";
inline constexpr char kBuildBackupSetBytesToPrepareKey[] = "bytesToPrepare";
inline constexpr char kBuildBackupSetFilesToPrepareKey[] = "filesToPrepare";
inline constexpr char kBuildBackupSetBytesToSendKey[] = "bytesToSend";
inline constexpr char kThreadsFinishedFailuresKey[] = "failures";

// The totals of a run's file list, posted when its records are built.
struct BuildBackupSetTotals {
    int64_t files = 0;  // files in the scan cache
    int64_t size = 0;   // their bytes
    uint64_t bytesToPrepare = 0;
    uint64_t filesToPrepare = 0;
    uint64_t bytesToSend = 0;
};

// True for the five names that registered clients receive.
bool isClientNotification(std::string_view name);

// Posts name with an optional payload through the process-wide center.
void postBackupNotification(const char* name, const void* sender = nullptr, Value payload = {});
void postRecordNotification(const char* name, const PreparedFilePtr& record);
void postBuildBackupSetFinished(const BuildBackupSetTotals& totals);
void postPrepareSendThreadsFinished(const PreparedFileList& failures);
// The end of every run; error is nullptr after a successful one.
void postBackupFinished(const void* service, const QVRError* error);

// Readers of the payloads; neutral values when the payload is of another kind.
const Value& notificationPayload(const Notification& notification);
PreparedFilePtr recordFromNotification(const Notification& notification);
BuildBackupSetTotals totalsFromNotification(const Notification& notification);
PreparedFileList failuresFromNotification(const Notification& notification);
// The run's error, or nullptr after a successful run.
std::shared_ptr<const QVRError> errorFromNotification(const Notification& notification);

}  // namespace tavi
