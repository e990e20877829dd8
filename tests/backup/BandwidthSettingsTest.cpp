/*
 * Checks that the throttling options read from a configuration take each stored setting, or a
 * default where none is stored, and that a helper built from that configuration reports the limit
 * in force.
 */
#include "backup/BandwidthSettings.h"

#include <gtest/gtest.h>

#include "model/Configuration.h"
#include "model/SettingsKeys.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

// An unset optional is never stored, so a case with nothing stored expects the defaults: 1048576
// bits per second, always throttling, and a window from 0 to 0.
TEST(BandwidthSettingsTest, TheStoredSettingsOrTheirDefaultsBecomeTheHelpersOptions) {
    struct Case {
        const char* label;
        std::optional<uint64_t> limit;
        std::optional<int32_t> always, start, end;
        QVRBandwidthThrottlingHelper::Options expected;
    };
    // A stored 5000000 comes back as 1048576, while a stored 0 is kept as it is and does not fall
    // back to the default.
    const std::vector<Case> cases{
        {"nothing stored", {}, {}, {}, {}, {1048576, 1, 0, 0}},
        {"a daily window", 65536, 0, 32400, 63000, {65536, 0, 32400, 63000}},
        {"a limit above the ceiling", 5000000, 1, {}, {}, {1048576, 1, 0, 0}},
        {"no upload at all", 0, 1, {}, {}, {0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case has its own root, so the third case reads start and end as 0 even though the
        // second case stored 32400 and 63000.
        ScopedTaviRoot root;
        auto config = Configuration::configuration();
        if (c.limit) config->setThrottleBitsPerSecond(*c.limit);
        if (c.always) config->setIntSetting(*c.always, QVRBandwidthThrottleAlwaysKey);
        if (c.start) config->setIntSetting(*c.start, QVRBandwidthThrottleStartKey);
        if (c.end) config->setIntSetting(*c.end, QVRBandwidthThrottleEndKey);
        auto options = bandwidthOptionsWithConfig(*config);
        EXPECT_EQ(options.throttleBitsPerSecond, c.expected.throttleBitsPerSecond);
        EXPECT_EQ(options.alwaysThrottle, c.expected.alwaysThrottle);
        EXPECT_EQ(options.startTime, c.expected.startTime);
        EXPECT_EQ(options.endTime, c.expected.endTime);
    }
}

TEST(BandwidthSettingsTest, ALimitOfZeroInForceMeansNoUpload) {
    ScopedTaviRoot root;
    auto config = Configuration::configuration();
    EXPECT_EQ(bandwidthThrottlingHelperWithConfig(*config)->currentBitsPerSecond(), 1048576u);
    // Zero is read as a limit in force, so a helper built again afterwards reports 0, not the
    // 1048576 default.
    config->setThrottleBitsPerSecond(0);
    EXPECT_EQ(bandwidthThrottlingHelperWithConfig(*config)->currentBitsPerSecond(), 0u);
}

}  // namespace
}  // namespace tavi
