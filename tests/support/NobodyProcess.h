#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace tavi {

// A check that must meet what a user outside the test's users and groups meets (root is refused
// nothing): run in a forked child under nobody's user and group ids, without supplementary
// groups. Root only.
class NobodyProcess {
  public:
    static constexpr uid_t kNobody = 65534;

    // check's answer (0 to 254) as the child's exit status; nothing when the child could not
    // take the ids or did not exit.
    static std::optional<int> run(const std::function<int()>& check) {
        constexpr int kNoIds = 255;
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0) {
                _exit(kNoIds);
            }
            _exit(check());
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) return std::nullopt;
        if (!WIFEXITED(status) || WEXITSTATUS(status) == kNoIds) return std::nullopt;
        return WEXITSTATUS(status);
    }
};

}  // namespace tavi
