#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "PatchLine.h"

namespace tavi {

// One file version as the server recorded it: the server-side (escaped) name
// and the patch line with the backup time the server assigned.
struct Version {
    std::string name;
    PatchLine line;
};

// The versions, running manifest hash and encryption type of one machine of
// one account, kept in its own folder of the store (see README.md).
class Machine {
  public:
    Machine(std::filesystem::path folder, std::string hashStart);

    int encryption() const;
    // False when a different type was already recorded.
    bool setEncryption(int type);
    void setAlias(const std::string& alias);

    bool hasVersions() const;
    std::string runningHash() const;
    // A backup time later than every earlier one, so that two batches never
    // share a time (the client keys versions by name and backup time). The
    // clock is read `aheadSeconds` ahead, as a server's clock can be.
    uint32_t nextBackupTime(int64_t aheadSeconds = 0);
    // Advances the running hash exactly as the client does for an
    // acknowledged batch and records the versions.
    void commit(const std::vector<Version>& batch);
    // Files in ascending order of their server names, or descending.
    std::string manifestText(bool descending = false) const;
    // Content hashes of every live version.
    std::vector<std::string> contentHashes() const;

    // Whether a batch of this machine was recorded at `btime`: the times a
    // restore may ask for.
    bool isBackupTime(uint32_t btime) const;
    // The newest live version of `name` at `btime` (UINT32_MAX: now); false
    // when the file has none or its newest version then is a deletion.
    bool findVersion(const std::string& name, uint32_t btime, Version& out) const;
    // The newest live version of `name` older than `btime`.
    bool previousVersion(const std::string& name, uint32_t btime, Version& out) const;

  private:
    void load();
    void writeFile(const char* name, const std::string& text) const;

    std::filesystem::path folder_;
    std::string hash_;
    int encryption_ = -1;
    uint32_t lastBackupTime_ = 0;
    std::vector<Version> versions_;
    mutable std::mutex mutex_;
};

}  // namespace tavi
