/*
 * Thin helpers over the thread record and the run loop, plus the shared backup-cancel flag that
 * QVRSleep and backupCancelledOnThisThread poll.
 */
#include "foundation/ThreadUtilities.h"

#include <chrono>
#include <thread>

#include "foundation/ThreadWorker.h"
#include "runtime/RunLoop.h"
#include "runtime/ThreadRecord.h"

namespace tavi {

std::atomic<bool> globalBackupCancelled{false};

bool backupCancelledOnThisThread() {
    return globalBackupCancelled.load() || ThreadWorker::currentThreadCancelled();
}

bool QVRSleep(int ms) {
    constexpr int stepMs = 50;
    // Rounds up to whole steps: 120 ms runs three steps, 150 ms in all. A cancel is noticed within
    // one step.
    for (int elapsed = 0; elapsed < ms; elapsed += stepMs) {
        if (globalBackupCancelled) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

int64_t currentMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void runForInterval(double seconds) {
    RunLoop::current().runFor(seconds);
}

void setThreadName(const std::string& name) {
    ThreadRecord::current()->setName(name);
}

std::string threadName() {
    return ThreadRecord::currentName();
}

bool isMainThread() {
    return ThreadRecord::current()->isMainThread();
}

}  // namespace tavi
