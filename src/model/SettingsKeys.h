#pragma once

namespace tavi {

// The names of the settings in state.db's settings table, shared by every program; each value
// is its own name, so a name read from the table or sent by another program equals the
// constant. QVROfferedToInstallVersionKey is a prefix: the key of one version is the prefix
// followed by the version text.

inline constexpr char QVRUsernameKey[] = "QVRUsernameKey";
inline constexpr char QVRPasswordKey[] = "QVRPasswordKey";
inline constexpr char QVRPrivateKeyKey[] = "QVRPrivateKeyKey";
inline constexpr char QVRMachineIdKey[] = "QVRMachineIdKey";
inline constexpr char QVRSiteNameKey[] = "QVRSiteNameKey";
inline constexpr char QVRCachedQuotaKey[] = "QVRCachedQuotaKey";
inline constexpr char QVRNeedFullScanKey[] = "QVRNeedFullScanKey";
inline constexpr char QVROfferedToInstallVersionKey[] = "QVROfferedToInstallVersionKey";
inline constexpr char QVRBandwidthThrottlebpsKey[] = "QVRBandwidthThrottlebpsKey";
inline constexpr char QVRBandwidthThrottleAlwaysKey[] = "QVRBandwidthThrottleAlwaysKey";
inline constexpr char QVRBandwidthThrottleStartKey[] = "QVRBandwidthThrottleStartKey";
inline constexpr char QVRBandwidthThrottleEndKey[] = "QVRBandwidthThrottleEndKey";
inline constexpr char QVRSchedulingAutomaticKey[] = "QVRSchedulingAutomaticKey";
inline constexpr char QVRSchedulingAutomaticIdleTimeKey[] = "QVRSchedulingAutomaticIdleTimeKey";
inline constexpr char QVRSchedulingAutomaticSystemIdleTimeKey[] =
    "QVRSchedulingAutomaticSystemIdleTimeKey";
inline constexpr char QVRSchedulingDailyKey[] = "QVRSchedulingDailyKey";
inline constexpr char QVRSchedulingDailyWeeklyKey[] = "QVRSchedulingDailyWeeklyKey";
inline constexpr char QVRSchedulingDailyWeekdayKey[] = "QVRSchedulingDailyWeekdayKey";
inline constexpr char QVRSchedulingDailyIntervalKey[] = "QVRSchedulingDailyIntervalKey";
inline constexpr char QVRSchedulingDailyTimeKey[] = "QVRSchedulingDailyTimeKey";
inline constexpr char QVRSchedulingAlertDaysKey[] = "QVRSchedulingAlertDaysKey";
inline constexpr char QVRSchedulingAlertDateKey[] = "QVRSchedulingAlertDateKey";
inline constexpr char QVREncryptionTypeKey[] = "QVREncryptionTypeKey";
inline constexpr char QVRNeedToSetEncryptionOnMarovinKey[] = "QVRNeedToSetEncryptionOnMarovinKey";
inline constexpr char QVRReloadWatcherConfigKey[] = "QVRReloadWatcherConfigKey";
inline constexpr char QVRResetManifestKey[] = "QVRResetManifestKey";
inline constexpr char QVRTemporaryFilesDirectoryKey[] = "QVRTemporaryFilesDirectoryKey";
inline constexpr char QVRSilentyInstallUpdatesKey[] = "QVRSilentyInstallUpdatesKey";
inline constexpr char QVRStatusNeedsToRestartForUpdateKey[] = "QVRStatusNeedsToRestartForUpdateKey";
inline constexpr char QVRShowHiddenFilesKey[] = "QVRShowHiddenFilesKey";
inline constexpr char QVRCachedBytesConfiguredKey[] = "QVRCachedBytesConfiguredKey";
inline constexpr char QVRCachedFilesConfiguredKey[] = "QVRCachedFilesConfiguredKey";
inline constexpr char QVROtherMachineUsageKey[] = "QVROtherMachineUsageKey";
inline constexpr char QVRSetupRunAssistantOnNextLaunchKey[] = "QVRSetupRunAssistantOnNextLaunchKey";

// Kept in a program's user preferences, not in state.db.
inline constexpr char QVRDontShowStatusInMenuBarKey[] = "QVRDontShowStatusInMenuBarKey";
inline constexpr char QVRStatusWindowOpenOnStatusLaunchKey[] =
    "QVRStatusWindowOpenOnStatusLaunchKey";

// Named by older files and the schema upgrade; nothing reads or writes them.
inline constexpr char QVRAlreadyDidFirstScanKey[] = "QVRAlreadyDidFirstScanKey";
inline constexpr char QVRRootAdminIdKey[] = "QVRRootAdminIdKey";
inline constexpr char QVRSiteURLPrefixKey[] = "QVRSiteURLPrefixKey";

}  // namespace tavi
