#include "transfer/QVRPrepareFilterInputStream.h"

#include <utility>

#include "foundation/SystemInformation.h"
#include "foundation/ThreadUtilities.h"
#include "runtime/NotificationCenter.h"
#include "transfer/ThreadPriority.h"

namespace tavi {

QVRPrepareFilterInputStream::QVRPrepareFilterInputStream(std::shared_ptr<QVRInputStream> parent)
    : QVRFilterInputStream(std::move(parent)) {
    setThrottlingAlways(true);
}

void QVRPrepareFilterInputStream::setThrottlingAlways(bool always) {
    // An unknown idle time (-1) counts as an active user.
    throttling_ = GetSecondsIdle() < kActiveIdleSeconds;
    if (!always && throttling_ == prevThrottling_) return;
    setCurrentThreadBackgroundPriority(throttling_);
    prevThrottling_ = throttling_;
}

uint64_t QVRPrepareFilterInputStream::doReadBytes(void* buffer, uint64_t max) {
    if (!isOK()) return 0;
    uint64_t n = readParent(buffer, max);
    if (reportsProgress_) bytesSinceLastNotification_ += n;
    int64_t now = currentMs();
    if (!lastNotificationMs_ || now - *lastNotificationMs_ > kNotificationIntervalMs ||
        parentStream()->eof()) {
        postProgress(now);
    }
    // A cancel drops what was just read and fails the read, so the caller's
    // copy can never pass a cut-off file for a complete one.
    if (backupCancelledOnThisThread()) {
        setStreamError(QVRStreamReadError);
        return 0;
    }
    return n;
}

void QVRPrepareFilterInputStream::postProgress(int64_t now) {
    Dict userInfo{{kPayloadKey, Value(bytesSinceLastNotification_)}};
    NotificationCenter::defaultCenter().post(kBytesPreparedNotification, this, std::move(userInfo));
    bytesSinceLastNotification_ = 0;
    lastNotificationMs_ = now;
    setThrottlingAlways(false);
}

uint64_t QVRPrepareFilterInputStream::doSeek(uint64_t offset, int whence) {
    return parentStream()->seek(offset, whence);
}

uint64_t QVRPrepareFilterInputStream::doTell() {
    return parentStream()->tell();
}

}  // namespace tavi
