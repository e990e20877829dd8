#include "foundation/QVRLogRotater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/QVRLog.h"
#include "runtime/NotificationCenter.h"
#include "runtime/RunLoop.h"

namespace tavi {

QVRLogRotater::QVRLogRotater(const std::string& logPath, int maxDays, int64_t maxBytes,
                             double checkIntervalSeconds)
    : logPath_(logPath),
      maxDays_(maxDays),
      maxBytes_(maxBytes),
      runLoop_(RunLoop::currentShared()) {
    timer_ = runLoop_->addTimer(checkIntervalSeconds, true, [this] { rotateIfNecessary(); });
    rotateIfNecessary();
}

QVRLogRotater::~QVRLogRotater() {
    runLoop_->cancelTimer(timer_);
}

void QVRLogRotater::rotateIfNecessary() {
    struct stat info {};
    // A missing file counts as empty.
    int64_t size = stat(logPath_.c_str(), &info) == 0 ? info.st_size : 0;
    if (maxBytes_ >= 1 && size > maxBytes_) rotate();
}

void QVRLogRotater::rotate() {
    // Neither call follows a symbolic link. Failures are not reported: the log keeps
    // growing until the next check.
    std::string olderGeneration = logPath_ + ".1";
    unlink(olderGeneration.c_str());
    rename(logPath_.c_str(), olderGeneration.c_str());
    NotificationCenter::defaultCenter().post(QVRLogFileRotatedNotification);
}

}  // namespace tavi
