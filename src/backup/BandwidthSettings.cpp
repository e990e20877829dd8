/*
 * Copies a configuration's throttling limit, always-throttle flag and daily window into the
 * throttling helper's options, and builds a helper from them.
 */
#include "backup/BandwidthSettings.h"

#include "model/Configuration.h"
#include "model/SettingsKeys.h"

namespace tavi {

QVRBandwidthThrottlingHelper::Options bandwidthOptionsWithConfig(Configuration& config) {
    QVRBandwidthThrottlingHelper::Options options;
    // The limit comes from the configuration's own accessor. The other three settings are keyed
    // integer lookups, each with a default.
    options.throttleBitsPerSecond = config.throttleBitsPerSecond();
    options.alwaysThrottle = config.intSettingForKey(QVRBandwidthThrottleAlwaysKey, 1);
    options.startTime = config.intSettingForKey(QVRBandwidthThrottleStartKey, 0);
    options.endTime = config.intSettingForKey(QVRBandwidthThrottleEndKey, 0);
    return options;
}

std::unique_ptr<QVRBandwidthThrottlingHelper> bandwidthThrottlingHelperWithConfig(
    Configuration& config) {
    // The configuration is read at each call, so a later change to the settings needs a new
    // helper.
    return std::make_unique<QVRBandwidthThrottlingHelper>(bandwidthOptionsWithConfig(config));
}

}  // namespace tavi
