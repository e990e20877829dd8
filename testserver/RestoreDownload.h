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
// header, its size and its stored bytes, and "DONE" at the end. A request
// the protocol does not define is refused as a whole before anything is sent:
// a time that is not one of the machine's backup times (0 and -1 included)
// with code 7, any other flaw of its form with code 6.
class RestoreDownload {
  public:
    RestoreDownload(TlsConnection& connection, ContentStore& contents, const Machine& machine,
                    const Faults& faults);
    ~RestoreDownload();

    bool run();

  private:
    struct Wanted {
        std::string name;
        uint32_t btime = 0;
    };

    // The error line for a body that is not pairs of a backup time and a
    // name, each line ended, the names in ascending order of their plain
    // form; empty when the body is sound, with `wanted_` filled.
    std::string readRequest(const std::string& body);
    bool sendVersion(const Version& version);
    // The "restore-delay" and "restore-stall" faults between two files.
    bool pause(int64_t milliseconds);
    // The stored bytes of a version: a full version's content, or a patched
    // one rebuilt over its previous version in a temporary file.
    bool materialize(const Version& version, std::filesystem::path& path, std::string& why);
    // A version's stored bytes, trickled under the "restore-trickle" faults.
    bool sendFile(const std::filesystem::path& path);

    TlsConnection& connection_;
    ContentStore& contents_;
    const Machine& machine_;
    const Faults& faults_;
    std::vector<Wanted> wanted_;
    std::vector<std::filesystem::path> temporaries_;
};

}  // namespace tavi
