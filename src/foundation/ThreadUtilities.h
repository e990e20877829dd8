#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tavi {

// Set while a backup is being cancelled; every loop of a run polls it.
extern std::atomic<bool> globalBackupCancelled;

// True when the backup is cancelled, or when the calling thread runs a
// ThreadWorker that was cancelled on its own (ThreadWorker::cancel): a run
// stops one of its workers that way, leaving the shared flag, and with it a
// user's cancel, untouched.
bool backupCancelledOnThisThread();

// Sleeps in whole 50 ms steps (a request of 1 to 50 ms sleeps 50 ms), testing
// globalBackupCancelled before each step. Returns false as soon as the flag is
// seen, true after the full sleep; 0 or less returns true at once.
bool QVRSleep(int ms);

// Milliseconds on the monotonic clock: only differences mean anything.
int64_t currentMs();

// Serves the calling thread's run loop for that many seconds.
void runForInterval(double seconds);

// The calling thread's name (also given to the kernel); an empty name is
// ignored, so an earlier name stays. threadName() is "" when none was set.
void setThreadName(const std::string& name);
std::string threadName();

bool isMainThread();

}  // namespace tavi
