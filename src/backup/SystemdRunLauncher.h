#pragma once

#include <sys/types.h>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backup/InstallerLauncher.h"

namespace tavi {

// The installer as a transient systemd service ("tavi-update.service", started by systemd-run),
// outside the backup service's control group and sandbox, so the service's restart neither
// kills it nor confines it. systemd-run waits for the unit and exits with the unit's exit
// status; a signal that ends systemd-run itself leaves the unit running. Where systemd is not
// the init system the installer runs in a session of its own instead, which a stop of the
// service does not reach either. The unit's name is fixed, so a second installation cannot
// start while one runs. One thread at a time.
class SystemdRunLauncher : public InstallerLauncher {
  public:
    static constexpr char kUnitName[] = "tavi-update";

    // Where the tools are; tests point them at stand-ins.
    struct Tools {
        std::string systemdRun = "/usr/bin/systemd-run";
        // Present while systemd is the init system (sd_booted's test).
        std::string systemdRuntimeFolder = "/run/systemd/system";
    };

    SystemdRunLauncher();
    explicit SystemdRunLauncher(Tools tools);

    std::optional<int> runAndWait(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment,
                                  std::stop_token stop) override;

    // systemd-run's arguments that run `arguments` with exactly `environment` in the unit.
    static std::vector<std::string> systemdRunArguments(const std::vector<std::string>& arguments,
                                                        const std::vector<std::string>& environment);

  private:
    Tools tools_;
};

}  // namespace tavi
