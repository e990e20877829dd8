#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ContentStore.h"
#include "Faults.h"
#include "Machine.h"
#include "TlsConnection.h"

namespace tavi {

// The part of a "restore" command after the credentials: reads the list of
// backup times and names, then sends each version found as a "name|mtime"
// header, its size and its stored bytes, and "DONE" at the end.
class RestoreDownload {
  public:
    RestoreDownload(TlsConnection& connection, ContentStore& contents, const Machine& machine,
                    const Faults& faults);
    ~RestoreDownload();

    bool run();

  private:
    bool findVersion(const std::string& epoch, const std::string& name, Version& version) const;
    bool sendVersion(const Version& version);
    // The "restore-delay" and "restore-stall" faults between two files.
    bool pause(int64_t milliseconds);
    // The stored bytes of a version: a full version's content, or a patched
    // one rebuilt over its previous version in a temporary file.
    bool materialize(const Version& version, std::filesystem::path& path, std::string& why);
    bool sendFile(const std::filesystem::path& path);

    TlsConnection& connection_;
    ContentStore& contents_;
    const Machine& machine_;
    const Faults& faults_;
    std::vector<std::filesystem::path> temporaries_;
};

}  // namespace tavi
