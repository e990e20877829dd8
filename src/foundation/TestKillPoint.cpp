/*
 * Kills the process with SIGKILL at the named point only when the test environment armed that
 * name.
 */
#include "foundation/TestKillPoint.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tavi {

namespace {

// The armed point's name, or "" in production.
const std::string& armedPoint() {
    // Initialised once, thread-safely, at the first call; an empty TAVI_ROOT counts as unset.
    static const std::string armed = [] {
        const char* root = std::getenv("TAVI_ROOT");
        const char* name = std::getenv(TestKillPoint::kVariable);
        return root && *root && name ? std::string(name) : std::string();
    }();
    return armed;
}

}  // namespace

void TestKillPoint::reach(const char* name) {
    const std::string& armed = armedPoint();
    // A null or unmatched name does nothing.
    if (!armed.empty() && armed == name) ::raise(SIGKILL);
}

}  // namespace tavi
