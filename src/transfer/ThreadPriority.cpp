/*
 * Sets the nice value and the I/O class of the calling thread alone, through setpriority and the
 * ioprio_set syscall with its thread id. The choice is recorded in a thread_local flag that
 * currentThreadInBackground() reports.
 */
#include "transfer/ThreadPriority.h"

#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavi {

namespace {
constexpr int kLowestNice = 19;
thread_local bool inBackground = false;
}  // namespace

void setCurrentThreadBackgroundPriority(bool background) {
    // On Linux PRIO_PROCESS with a thread id addresses that thread alone.
    const pid_t thread = ::gettid();
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), background ? kLowestNice : 0);
    const int ioPriority = background ? IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)
                                      : IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0);
    ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, thread, ioPriority);
    // The flag is set whether or not the two calls succeeded, since their results are not checked.
    inBackground = background;
}

bool currentThreadInBackground() {
    return inBackground;
}

}  // namespace tavi
