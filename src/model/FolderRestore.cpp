#include "model/FolderRestore.h"

#include "model/PatchInfo.h"
#include "model/RestoreRequestFiles.h"

namespace tavi {

namespace {
constexpr char kRegularFileType[] = "NSFileTypeRegular";
}

bool FolderRestore::restore(KorvelClient& client, SQLiteManifest& manifest, const Bytes& key,
                            const std::string& folder, const std::string& destination,
                            KorvelClient::Error& error) {
    RestoreRequest request;
    addFolder(manifest, folder, destination, request);
    RestoreRequestFiles wanted(request);
    if (!client.restoreFiles(wanted, key, destination, error)) return false;
    return request.empty();
}

void FolderRestore::addFolder(SQLiteManifest& manifest, const std::string& folder,
                              const std::string& destination, RestoreRequest& request) {
    for (const auto& entry : manifest.filesForDirectory(folder, 0)) {
        RestoreFile file;
        file.filename = folder + "/" + entry.name;
        file.destination = destination + "/" + entry.name;
        file.filesize = entry.fileSize;
        file.filetype = entry.attributes == PatchInfo::kSymbolicLinkAttributes
                            ? kRestoreFileTypeSymbolicLink
                            : kRegularFileType;
        request[file.filename] = file;
    }
    for (const auto& name : manifest.subDirectoryNamesForDirectory(folder, 0)) {
        addFolder(manifest, folder + "/" + name, destination + "/" + name, request);
    }
}

}  // namespace tavi
