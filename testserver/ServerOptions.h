#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ServerSettings.h"

namespace tavi {

// The command line of tavi-testserver (README.md lists the options).
struct ServerOptions {
    ServerSettings settings;
    std::filesystem::path store;
    std::filesystem::path certs;
    std::filesystem::path accounts;
    std::filesystem::path deploymentFile;
    std::string codeName = "tavi";
    std::string manifestHashStart;
    std::string errorLinkFormat;
    uint16_t korvelPort = 0;
    uint16_t veskPort = 0;
    // The server stops when this process ends (0: it runs until signalled).
    pid_t parent = 0;

    // Throws std::invalid_argument with a message for the user.
    static ServerOptions parse(int argc, char** argv);
    // "r<admin>.<codename>.<flavor>.<domain>", and the same with ".<site>"
    // before the domain when a site is set (clients use it once announced).
    std::vector<std::string> hostsFor(const std::string& flavor) const;
};

}  // namespace tavi
