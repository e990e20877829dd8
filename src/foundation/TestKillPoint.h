#pragma once

namespace tavi {

// Test-only crash points: the crash-and-restart test starts the service with
// TAVI_TEST_KILL_AT=<name>, and the process kills itself with SIGKILL the first
// time any thread reaches the point of that name, as a power cut or the kernel's
// out-of-memory killer could at that instant. Used where no log line marks the
// moment precisely enough for the test to kill from outside.
//
// The variable is read once, at the first point reached, and honoured only
// when TAVI_ROOT is set (the tests' private root; never set by the package):
// otherwise, and for every other name, a point does nothing.
//
// Threading: any thread.
class TestKillPoint {
  public:
    static constexpr const char* kVariable = "TAVI_TEST_KILL_AT";

    static void reach(const char* name);
};

}  // namespace tavi
