#pragma once

#include <map>
#include <string>

#include "model/SQLiteManifest.h"
#include "runtime/Bytes.h"
#include "transfer/KorvelClient.h"

namespace tavi {

// Brings back every file that the manifest lists below a folder, in its
// version as of a backup time, to the same relative place below a
// destination folder: how the demonstration and the end-to-end tests check a
// backup, until the restore application exists.
class FolderRestore {
  public:
    // Restores the files as they were at the backup time `epoch` (kEpochNow: the newest).
    // True when every listed file arrived; `error` tells a refused restore.
    static bool restore(KorvelClient& client, SQLiteManifest& manifest, const Bytes& key,
                        const std::string& folder, const std::string& destination,
                        KorvelClient::Error& error, int64_t epoch = kEpochNow);

    // Every regular file and symbolic link below folder by relative path: "link to" and the
    // target for a link, the size and the SHA-1 of the bytes for a file. A restored tree equals
    // its source when the names, bytes and links came back.
    static std::map<std::string, std::string> treeOf(const std::string& folder);

  private:
    static void addFolder(SQLiteManifest& manifest, const std::string& folder,
                          const std::string& destination, int64_t epoch, RestoreRequest& request);
};

}  // namespace tavi
