#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tavi {

// Starts the package installer of an update so that it outlives this process: installing the
// package restarts the backup service, and that restart must not end the installer. Then
// waits for it. The installer's arguments and environment are given whole: nothing of this
// process's environment reaches it. Implementations are used by one thread at a time.
class InstallerLauncher {
  public:
    virtual ~InstallerLauncher() = default;

    // `arguments` begins with the program's absolute path; `environment` holds "NAME=value"
    // entries. The installer's exit status; nothing when it could not be started or did not
    // exit normally, or when `stop` was requested before it ended (the installer then goes on
    // without this process).
    virtual std::optional<int> runAndWait(const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& environment,
                                          std::stop_token stop) = 0;
};

}  // namespace tavi
