#pragma once

namespace tavi {

// The names of the settings in state.db's settings table, shared by every program; each value
// is its own name, so a name read from the table or sent by another program equals the
// constant. QVROfferedToInstallVersionKey is a prefix: the key of one version is the prefix
// followed by the version text. Above each key: its stored form; the default a reader answers
// when the row is missing.

// text: the account e-mail; none
inline constexpr char QVRUsernameKey[] = "QVRUsernameKey";
// blob, encrypted; none
inline constexpr char QVRPasswordKey[] = "QVRPasswordKey";
// blob, encrypted; none
inline constexpr char QVRPrivateKeyKey[] = "QVRPrivateKeyKey";
// text: 40 hex digits; made on first use
inline constexpr char QVRMachineIdKey[] = "QVRMachineIdKey";
// text: a DNS label; none (no site label)
inline constexpr char QVRSiteNameKey[] = "QVRSiteNameKey";
// text: decimal bytes; 0
inline constexpr char QVRCachedQuotaKey[] = "QVRCachedQuotaKey";
// text "1"/"0" or integer 1; "1"
inline constexpr char QVRNeedFullScanKey[] = "QVRNeedFullScanKey";
// bool (key = prefix + version); false
inline constexpr char QVROfferedToInstallVersionKey[] = "QVROfferedToInstallVersionKey";
// 64-bit bits per second; 1048576, also the ceiling
inline constexpr char QVRBandwidthThrottlebpsKey[] = "QVRBandwidthThrottlebpsKey";
// int, 1 = all hours; 1
inline constexpr char QVRBandwidthThrottleAlwaysKey[] = "QVRBandwidthThrottleAlwaysKey";
// int seconds after midnight; 0 (throttle), 32400 (pane)
inline constexpr char QVRBandwidthThrottleStartKey[] = "QVRBandwidthThrottleStartKey";
// int seconds after midnight; 0 (throttle), 63000 (pane)
inline constexpr char QVRBandwidthThrottleEndKey[] = "QVRBandwidthThrottleEndKey";
// bool; false
inline constexpr char QVRSchedulingAutomaticKey[] = "QVRSchedulingAutomaticKey";
// int minutes of user idle time; 15
inline constexpr char QVRSchedulingAutomaticIdleTimeKey[] = "QVRSchedulingAutomaticIdleTimeKey";
// int highest processor load in percent; 30
inline constexpr char QVRSchedulingAutomaticSystemIdleTimeKey[] =
    "QVRSchedulingAutomaticSystemIdleTimeKey";
// bool; true
inline constexpr char QVRSchedulingDailyKey[] = "QVRSchedulingDailyKey";
// bool; false
inline constexpr char QVRSchedulingDailyWeeklyKey[] = "QVRSchedulingDailyWeeklyKey";
// int; 0
inline constexpr char QVRSchedulingDailyWeekdayKey[] = "QVRSchedulingDailyWeekdayKey";
// int days (weeks when weekly); 1
inline constexpr char QVRSchedulingDailyIntervalKey[] = "QVRSchedulingDailyIntervalKey";
// date; the scheduler stores its own
inline constexpr char QVRSchedulingDailyTimeKey[] = "QVRSchedulingDailyTimeKey";
// int days; 7
inline constexpr char QVRSchedulingAlertDaysKey[] = "QVRSchedulingAlertDaysKey";
// date; inserted when state.db is made
inline constexpr char QVRSchedulingAlertDateKey[] = "QVRSchedulingAlertDateKey";
// int -1 unset, 0 generic key, 1 personal key; -1
inline constexpr char QVREncryptionTypeKey[] = "QVREncryptionTypeKey";
// bool; false
inline constexpr char QVRNeedToSetEncryptionOnMarovinKey[] = "QVRNeedToSetEncryptionOnMarovinKey";
// bool; false
inline constexpr char QVRReloadWatcherConfigKey[] = "QVRReloadWatcherConfigKey";
// bool; false
inline constexpr char QVRResetManifestKey[] = "QVRResetManifestKey";
// text: a folder; none (the default temporary folder)
inline constexpr char QVRTemporaryFilesDirectoryKey[] = "QVRTemporaryFilesDirectoryKey";
// text: the private folder of the last run that began, which the next run removes when a
// crash left it; none
inline constexpr char QVRRunTemporaryFolderKey[] = "QVRRunTemporaryFolderKey";
// bool; false
inline constexpr char QVRSilentyInstallUpdatesKey[] = "QVRSilentyInstallUpdatesKey";
// bool; false
inline constexpr char QVRStatusNeedsToRestartForUpdateKey[] = "QVRStatusNeedsToRestartForUpdateKey";
// text: SHA-256 (hexadecimal) of the update file whose installation failed last; none
inline constexpr char QVRFailedUpdateDigestKey[] = "QVRFailedUpdateDigestKey";
// date: when that installation failed; none
inline constexpr char QVRFailedUpdateDateKey[] = "QVRFailedUpdateDateKey";
// bool; false
inline constexpr char QVRShowHiddenFilesKey[] = "QVRShowHiddenFilesKey";
// 64-bit bytes; none
inline constexpr char QVRCachedBytesConfiguredKey[] = "QVRCachedBytesConfiguredKey";
// 64-bit files; none
inline constexpr char QVRCachedFilesConfiguredKey[] = "QVRCachedFilesConfiguredKey";
// 64-bit bytes; 0
inline constexpr char QVROtherMachineUsageKey[] = "QVROtherMachineUsageKey";
// bool; false
inline constexpr char QVRSetupRunAssistantOnNextLaunchKey[] = "QVRSetupRunAssistantOnNextLaunchKey";

// Kept in a program's user preferences, not in state.db.
// bool; false
inline constexpr char QVRDontShowStatusInMenuBarKey[] = "QVRDontShowStatusInMenuBarKey";
// bool; false
inline constexpr char QVRStatusWindowOpenOnStatusLaunchKey[] =
    "QVRStatusWindowOpenOnStatusLaunchKey";

// Named by older files and the schema upgrade; nothing reads or writes them.
inline constexpr char QVRAlreadyDidFirstScanKey[] = "QVRAlreadyDidFirstScanKey";
inline constexpr char QVRRootAdminIdKey[] = "QVRRootAdminIdKey";
inline constexpr char QVRSiteURLPrefixKey[] = "QVRSiteURLPrefixKey";

}  // namespace tavi
