#pragma once

#include <string>

#include "model/PreparedFile.h"
#include "model/SQLiteManifest.h"
#include "runtime/Bytes.h"
#include "transfer/KorvelClient.h"

namespace tavi {

// A whole-folder backup and restore over one storage-server client, for the
// demonstration and the end-to-end test: every file is prepared as a full
// upload (Blowfish under the key, then the fragment writer), uploaded in
// batches, the manifest synchronised, and the files restored elsewhere.
class FolderBackup {
  public:
    // Fragment files are written into workFolder, which must exist.
    FolderBackup(KorvelClient& client, Bytes key, std::string workFolder);

    // Regular files and symbolic links below folder, each prepared; nothing on failure.
    std::optional<PreparedFileList> prepareFolder(const std::string& folder);
    bool upload(const PreparedFileList& files, size_t batchSize, KorvelClient::Error& error);
    bool syncManifest(SQLiteManifest& manifest);
    // Restores the newest version of every file to the same place below destination.
    bool restore(const PreparedFileList& files, const std::string& folder,
                 const std::string& destination, KorvelClient::Error& error);

  private:
    PreparedFilePtr prepareFile(const std::string& path);

    KorvelClient& client_;
    Bytes key_;
    std::string workFolder_;
    int serial_ = 0;
};

}  // namespace tavi
