#pragma once

// The backup service on the system bus: its name, object, interface, methods and signals,
// shared by the service and every client.

namespace tavi {

inline constexpr char kBackupServiceBusName[] = "com.ostrevane.Backup.Service";
inline constexpr char kBackupServiceObjectPath[] = "/com/ostrevane/Backup/Service";
inline constexpr char kBackupServiceInterface[] = "com.ostrevane.Backup.Service";

// Methods.
inline constexpr char kStartBackupMethod[] = "StartBackup";
// StartBackup for the command-line client, which names the refusal: (started, why not); "" as
// the reason while a run goes.
inline constexpr char kStartBackupNamingRefusalMethod[] = "StartBackupNamingRefusal";
inline constexpr char kCancelBackupMethod[] = "CancelBackup";
inline constexpr char kBackupStatusMethod[] = "BackupStatus";
inline constexpr char kBackupRunningMethod[] = "BackupRunning";
inline constexpr char kTriggerFullScanMethod[] = "TriggerFullScan";
inline constexpr char kSetUsernameMethod[] = "SetUsername";
inline constexpr char kSetPasswordMethod[] = "SetPassword";
// "" stands for no folder (the system's temporary folder).
inline constexpr char kSetTemporaryDirectoryMethod[] = "SetTemporaryDirectory";
inline constexpr char kConfigDidChangeMethod[] = "ConfigDidChange";
inline constexpr char kRescheduleNextBackupMethod[] = "RescheduleNextBackup";
inline constexpr char kAddNotifyObjectMethod[] = "AddNotifyObject";
inline constexpr char kCachedLockedMethod[] = "CachedLocked";
// Why the service may not see changes between runs (it has no file-system watch); "" while it
// watches.
inline constexpr char kWatchProblemMethod[] = "WatchProblem";

// Signals to one registered client: a client notification (its name and a dictionary, see
// BusMarshalling.h), and the request to relaunch after an update.
inline constexpr char kHandleNotificationSignal[] = "HandleNotification";
inline constexpr char kRestartForUpdateSignal[] = "RestartForUpdate";
// Broadcast by the service after it rotated the shared log file.
inline constexpr char kLogFileRotatedSignal[] = "QVRLogFileRotatedNotification";

// Errors the service answers with.
inline constexpr char kAccessDeniedError[] = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr char kInvalidArgsError[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char kFailedError[] = "org.freedesktop.DBus.Error.Failed";
// What a call raises when nothing owns the service's name.
inline constexpr char kServiceUnknownError[] = "org.freedesktop.DBus.Error.ServiceUnknown";
inline constexpr char kNameHasNoOwnerError[] = "org.freedesktop.DBus.Error.NameHasNoOwner";
// What a call that had no answer within its time-out raises.
inline constexpr char kNoReplyError[] = "org.freedesktop.DBus.Error.NoReply";
inline constexpr char kTimeoutError[] = "org.freedesktop.DBus.Error.Timeout";

}  // namespace tavi
