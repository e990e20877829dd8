#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/ThreadSafety.h"

namespace tavi {

class RunLoop;

// Keeps the log file under a size limit: at creation and then on a repeating timer of the
// creating thread's run loop, a file larger than maxBytes becomes "<path>.1" (replacing the
// older generation) and every opener is told to reopen the path. maxBytes below 1 never
// rotates. Destroy it on the thread that made it.
class QVRLogRotater {
  public:
    static constexpr double kCheckInterval = 900;

    QVRLogRotater(const std::string& logPath, int maxDays, int64_t maxBytes,
                  double checkIntervalSeconds = kCheckInterval);
    ~QVRLogRotater();
    QVRLogRotater(const QVRLogRotater&) = delete;
    QVRLogRotater& operator=(const QVRLogRotater&) = delete;

    void rotateIfNecessary();
    void rotate();

    // Kept as given; age plays no part in rotation.
    int maxDays() const { return maxDays_; }

  private:
    ANY_THREAD const std::string logPath_;
    ANY_THREAD const int maxDays_;
    ANY_THREAD const int64_t maxBytes_;

    // The thread that made it: its run loop serves the timer.
    OWNING_THREAD_ONLY const std::shared_ptr<RunLoop> runLoop_;
    OWNING_THREAD_ONLY uint64_t timer_;
};

}  // namespace tavi
