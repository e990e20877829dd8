#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Faults.h"
#include "foundation/Version.h"

namespace tavi {

// What every connection of both services needs to know of the options.
struct ServerSettings {
    std::string serverVersion = "1.0.4.0";
    std::vector<std::string> fixedFaults;
    std::filesystem::path controlFile;
    std::string rootAdminId = "1234";
    std::string domain = "tavi.test";
    std::string site;
    // The client's own version, so no update is announced unless a test asks.
    std::string latestVersion = kTaviVersion;
    std::filesystem::path updateFile;

    // Connections closed by a drop fault while "drop-times" is in force; shared by all sessions.
    std::shared_ptr<std::atomic<int64_t>> droppedConnections =
        std::make_shared<std::atomic<int64_t>>(0);

    Faults faults() const { return Faults::load(fixedFaults, controlFile); }
};

}  // namespace tavi
