/*
 * Works out the upload rate from the stored bandwidth settings and paces upload blocks to it.
 * applyOptions decides whether the limit is in force at all hours or only inside a daily window,
 * and checkWindowLocked records whether now is inside it; this state sits under mutex_, and after
 * start() currentBitsPerSecond rechecks the window at most once a minute. paceBlock takes that
 * rate for each block, sleeps off the block's share of time and restarts its own timer.
 */
#include "transfer/QVRBandwidthThrottlingHelper.h"

#include <algorithm>
#include <ctime>

#include "foundation/QVRLog.h"
#include "foundation/ThreadUtilities.h"

namespace tavi {

namespace {

// Longest single sleep while pacing, so that a cancel is seen between pieces.
constexpr int64_t kMaxSleepPieceMs = 1000;

// Seconds since local midnight, e.g. 13:05:42 gives 47142.
int32_t localSecondsOfDay() {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

}  // namespace

QVRBandwidthThrottlingHelper::Clock QVRBandwidthThrottlingHelper::Clock::system() {
    return Clock{currentMs, localSecondsOfDay,
                 [](int64_t ms) { return QVRSleep(static_cast<int>(ms)); }};
}

QVRBandwidthThrottlingHelper::QVRBandwidthThrottlingHelper(const Options& options, Clock clock)
    : clock_(std::move(clock)) {
    applyOptions(options);
}

void QVRBandwidthThrottlingHelper::updateConfigOptions(const Options& options) {
    applyOptions(options);
}

void QVRBandwidthThrottlingHelper::applyOptions(const Options& options) {
    std::lock_guard lock(mutex_);
    // Clamping makes a limit at or above the ceiling act as no limit, and
    // limitDependsOnWindowLocked then skips the window checks.
    backupThrottleBitsPerSecond_ = std::min(options.throttleBitsPerSecond, kCeilingBitsPerSecond);
    // Only the low byte decides, so a stored 256 counts as off.
    alwaysBandwidthThrottle_ = static_cast<uint8_t>(options.alwaysThrottle) != 0;
    startBandwidthThrottleTime_ = options.startTime;
    endBandwidthThrottleTime_ = options.endTime;
    // A window of 0 to 0 puts the limit in force at all hours, whatever alwaysThrottle says.
    if (options.startTime == 0 && options.endTime == 0) alwaysBandwidthThrottle_ = true;
    checkWindowLocked();
}

void QVRBandwidthThrottlingHelper::start() {
    std::lock_guard lock(mutex_);
    started_ = true;
    if (limitDependsOnWindowLocked()) checkWindowLocked();
}

void QVRBandwidthThrottlingHelper::stop() {
    std::lock_guard lock(mutex_);
    started_ = false;
}

uint32_t QVRBandwidthThrottlingHelper::currentBitsPerSecond() {
    std::lock_guard lock(mutex_);
    if (started_ && limitDependsOnWindowLocked() &&
        clock_.nowMs() - lastCheckMs_ >= kRecheckIntervalMs) {
        checkWindowLocked();
    }
    bool inForce = alwaysBandwidthThrottle_ || inBandwidthThrottleInterval_;
    return inForce ? backupThrottleBitsPerSecond_ : kCeilingBitsPerSecond;
}

void QVRBandwidthThrottlingHelper::checkForBandwidthThrottleInterval() {
    std::lock_guard lock(mutex_);
    checkWindowLocked();
}

bool QVRBandwidthThrottlingHelper::limitDependsOnWindowLocked() const {
    return !alwaysBandwidthThrottle_ && backupThrottleBitsPerSecond_ < kCeilingBitsPerSecond;
}

void QVRBandwidthThrottlingHelper::checkWindowLocked() {
    int32_t now = clock_.secondsOfDay();
    // Drops the seconds of the minute: 47142 becomes 47100, so a bound matches for its whole
    // minute.
    now -= now % 60;
    int32_t start = startBandwidthThrottleTime_;
    int32_t end = endBandwidthThrottleTime_;
    // A window across midnight excludes both of its bounds; a window within one day
    // includes them.
    inBandwidthThrottleInterval_ =
        start <= end ? (start <= now && now <= end) : (now > start || now < end);
    lastCheckMs_ = clock_.nowMs();
    QVRLogDebug("curTime: %d startBTTime: %d endBTTime: %d", now, start, end);
    QVRLogDebug("setting inBandwidthThrottleInterval to %d", inBandwidthThrottleInterval_ ? 1 : 0);
}

void QVRBandwidthThrottlingHelper::startPacing() {
    pacingStartMs_ = clock_.nowMs();
}

bool QVRBandwidthThrottlingHelper::paceBlock(uint64_t length) {
    uint32_t rate = currentBitsPerSecond();
    // A configured limit of 0 stops the backup outright rather than dividing by it.
    if (rate == 0) {
        globalBackupCancelled = true;
        return false;
    }
    // Signed 64-bit throughout: a block that took longer than its share must come out
    // negative (no sleep), never wrap round into a huge wait.
    auto share = static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX / 8000) * 8000 / rate);
    int64_t delay = share - (clock_.nowMs() - pacingStartMs_);
    // Pieces of at most a second let a cancel end the wait early; a false from sleepMs ends it
    // too.
    while (delay > 0 && !globalBackupCancelled) {
        int64_t piece = std::min(delay, kMaxSleepPieceMs);
        if (!clock_.sleepMs(piece)) break;
        delay -= piece;
    }
    // The next block's share is timed from after this sleep, so oversleeping is not carried
    // forward.
    pacingStartMs_ = clock_.nowMs();
    return !globalBackupCancelled;
}

}  // namespace tavi
