#pragma once

#include <cstdint>
#include <string>

#include "foundation/Mutex.h"

namespace tavi {

// Points standard error at the shared log file for as long as it lives (one per program)
// and puts the earlier standard error back when it goes. It reopens the path when the
// rotation notification arrives, and also when it notices before a write that the path no
// longer names the open file (a rotation by another program), checking at most once per
// `replacedCheckSeconds`.
class QVRLogOpener {
  public:
    explicit QVRLogOpener(const std::string& logPath, double replacedCheckSeconds = 1.0);
    ~QVRLogOpener();
    QVRLogOpener(const QVRLogOpener&) = delete;
    QVRLogOpener& operator=(const QVRLogOpener&) = delete;

    // Opens the path for appending (creating the file, and its folder, when missing) and
    // makes it standard error. A failure leaves standard error as it was.
    // Any thread: the rotation notification arrives on the rotating thread, the check on a
    // logging one.
    void reopenLogFile() EXCLUDES(reopenMutex_);

  private:
    void reopenIfReplaced() EXCLUDES(reopenMutex_);

    // Set at construction.
    ANY_THREAD const std::string logPath_;
    ANY_THREAD const int oldStderr_;
    ANY_THREAD uint64_t observerToken_;
    // Guards no member: it keeps two reopens from interleaving their open and dup2 on
    // standard error.
    Mutex reopenMutex_;
};

}  // namespace tavi
