#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavi {

// Starts a program again once a process has ended: what the status application leaves behind
// when it quits for an update. A child process of its own session waits for the process through
// a pidfd (no polling of the process table, no reused process id mistaken for it), then runs the
// program with the same environment; when the process is still there after the time limit it
// gives up and runs nothing.
class RelaunchHelper {
  public:
    static constexpr double kDefaultPatience = 600;
    // The helper's exit status when it gave up (or could not watch the process).
    static constexpr int kGaveUp = 75;

    // The helper's process id (a child of the caller, which need not wait for it), or -1 when
    // it could not start. arguments[0] is the program's name; the path is absolute.
    static pid_t relaunchAfterExit(pid_t process, const std::string& path,
                                   const std::vector<std::string>& arguments,
                                   double patienceSeconds = kDefaultPatience);
};

}  // namespace tavi
