#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace tavi {

// Decides the bit rate at which the backup service may upload right now: a configured limit
// in force at all hours or inside one daily window, otherwise the ceiling. Uploads pace every
// block of fragment data to that rate with paceBlock().
//
// Settings may change while an upload runs: updateConfigOptions() may be called from any
// thread. startPacing() and paceBlock() belong to the uploading thread.
class QVRBandwidthThrottlingHelper {
  public:
    // The rate when no limit is in force, and the highest limit there is.
    static constexpr uint32_t kCeilingBitsPerSecond = 1048576;
    // How often a started helper looks at the window again.
    static constexpr int64_t kRecheckIntervalMs = 60000;

    // The bandwidth settings as stored, handed in by whoever reads the configuration.
    struct Options {
        uint32_t throttleBitsPerSecond = kCeilingBitsPerSecond;
        // Only the low byte counts: the limit is in force at all hours when it is not 0.
        int64_t alwaysThrottle = 1;
        // The window in seconds after local midnight; both 0 means at all hours.
        int32_t startTime = 0;
        int32_t endTime = 0;
    };

    // What the helper reads the time from and sleeps with; tests replace it.
    struct Clock {
        // Milliseconds on a monotonic clock.
        std::function<int64_t()> nowMs;
        // Seconds since the local midnight (the helper drops the seconds of the minute).
        std::function<int32_t()> secondsOfDay;
        // Sleeps that long; false when the backup was cancelled meanwhile.
        std::function<bool(int64_t ms)> sleepMs;

        static Clock system();
    };

    explicit QVRBandwidthThrottlingHelper(const Options& options, Clock clock = Clock::system());

    // Takes new settings at once (the window is checked again now).
    void updateConfigOptions(const Options& options);

    // From now on the window is checked again every 60 s, when the limit depends on it.
    // Without start() the window is checked only when settings arrive.
    void start();
    void stop();

    // The configured limit when it is in force, else the ceiling. 0 means no upload.
    uint32_t currentBitsPerSecond();
    // Recomputes whether the current time lies in the daily window.
    void checkForBandwidthThrottleInterval();

    // The sending phase of an upload begins.
    void startPacing();
    // After a block of `length` bytes was written: sleeps what is left of the block's share
    // of time at the current rate. A rate of 0 cancels the backup (globalBackupCancelled).
    // Answers false when the upload must stop because the backup is cancelled.
    bool paceBlock(uint64_t length);

  private:
    void applyOptions(const Options& options);
    void checkWindowLocked();
    bool limitDependsOnWindowLocked() const;

    const Clock clock_;
    std::mutex mutex_;
    uint32_t backupThrottleBitsPerSecond_ = kCeilingBitsPerSecond;
    bool alwaysBandwidthThrottle_ = true;
    bool inBandwidthThrottleInterval_ = false;
    int32_t startBandwidthThrottleTime_ = 0;
    int32_t endBandwidthThrottleTime_ = 0;
    bool started_ = false;
    int64_t lastCheckMs_ = 0;
    // Start of the current block's share of time; the uploading thread's own.
    int64_t pacingStartMs_ = 0;
};

}  // namespace tavi
