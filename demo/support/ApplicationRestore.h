#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/SQLiteManifest.h"

namespace tavi {

// A restore as Tavi Restore makes it, without its window: the stored account's manifest brought
// up to date from the storage server into a manifest database of the caller's, the backup times
// its menu offers, a folder selected in the browser at one of them, the user's restore queue (in
// a folder beside the manifest database), the configured key and a RestoreRun into the
// destination. Every file is asked for with an explicit backup time, as the application asks.
//
// Needs what the application needs: an account stored in the configuration and the deployment
// file of the server in force.
class ApplicationRestore {
  public:
    // Opens the manifest at `manifestPath` and syncs it; failed() tells whether that worked.
    explicit ApplicationRestore(const std::string& manifestPath);

    // What went wrong while opening or syncing; nothing when the manifest is up to date.
    const std::optional<std::string>& failed() const { return failed_; }
    // The times of the backup-time menu, newest first.
    const std::vector<int64_t>& backupTimes() const { return backupTimes_; }
    SQLiteManifest& manifest() { return *manifest_; }

    // Restores `folder` as it was at `backupTime` (by default the newest the menu offers) into
    // `destination`: as when the folder is selected and restored there, it lands under its own
    // name. Nothing when every file arrived; otherwise what went wrong.
    std::optional<std::string> restoreFolder(const std::string& folder,
                                             const std::string& destination,
                                             std::optional<int64_t> backupTime = std::nullopt);

  private:
    std::optional<std::string> restoreAt(const std::string& folder, const std::string& destination,
                                         int64_t epoch);

    std::unique_ptr<SQLiteManifest> manifest_;
    const std::string queueFolder_;
    std::optional<std::string> failed_;
    std::vector<int64_t> backupTimes_;
};

}  // namespace tavi
