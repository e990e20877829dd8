#pragma once

#include <memory>

#include "transfer/QVRBandwidthThrottlingHelper.h"

namespace tavi {

class Configuration;

// The bandwidth settings of a configuration as the throttling helper takes them: the stored
// limit (1,048,576 bits per second when none, never above it), "QVRBandwidthThrottleAlwaysKey"
// (default 1) and the daily window "QVRBandwidthThrottleStartKey" to
// "QVRBandwidthThrottleEndKey" (default 0 to 0, which means all hours). SQLite failures raise.
QVRBandwidthThrottlingHelper::Options bandwidthOptionsWithConfig(Configuration& config);

// A helper made from those settings, not started: its window is checked once, now.
std::unique_ptr<QVRBandwidthThrottlingHelper> bandwidthThrottlingHelperWithConfig(
    Configuration& config);

}  // namespace tavi
