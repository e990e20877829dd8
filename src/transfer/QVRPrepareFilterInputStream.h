#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "transfer/QVRFilterInputStream.h"

namespace tavi {

// Passes a file's bytes through unchanged on their way to the writing chain
// while it reports progress, stops the read when the backup is cancelled and
// keeps the reading thread at background priority while the user is active.
// A cancel (backupCancelledOnThisThread()) is a read error (status 3), not
// an early end.
//
// Progress goes to the process-wide notification center as
// kBytesPreparedNotification (object: this filter; userInfo[kPayloadKey]:
// the bytes read since the previous post), on the reading thread: at the
// first read, at every read once the file has ended, otherwise at most every
// 251 ms.
class QVRPrepareFilterInputStream : public QVRFilterInputStream {
  public:
    static constexpr char kBytesPreparedNotification[] = "QVRBackupBytesPreparedNotification";
    static constexpr char kPayloadKey[] = "object";
    // Below this many units of GetSecondsIdle the user counts as active.
    static constexpr int64_t kActiveIdleSeconds = 30;

    // Applies the priority rule at once.
    explicit QVRPrepareFilterInputStream(std::shared_ptr<QVRInputStream> parent);

    // Re-reads the user's idle time and sets the calling thread's priority
    // when the user's state changed since it was last applied, or always.
    void setThrottlingAlways(bool always);
    // Off: reads go on as before (throttled, cancellable) but count as no progress, as the
    // chunks of a patch, which were counted when the whole file was read for its digests.
    void setReportsProgress(bool reports) { reportsProgress_ = reports; }

  protected:
    uint64_t doReadBytes(void* buffer, uint64_t max) override;
    uint64_t doSeek(uint64_t offset, int whence) override;
    uint64_t doTell() override;

  private:
    static constexpr int64_t kNotificationIntervalMs = 250;

    void postProgress(int64_t now);

    std::optional<int64_t> lastNotificationMs_;
    uint64_t bytesSinceLastNotification_ = 0;
    bool throttling_ = false;
    bool reportsProgress_ = true;
    bool prevThrottling_ = false;
};

}  // namespace tavi
