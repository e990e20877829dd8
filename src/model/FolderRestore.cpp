/*
 * Restores a folder as the manifest records it at a backup time, and summarises a folder tree so
 * that a restored copy can be compared with its source. restore first has addFolder build the
 * whole request recursively, then passes it to the client in one call.
 */
#include "model/FolderRestore.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/DataAdditions.h"
#include "model/PatchInfo.h"
#include "model/RestoreRequestFiles.h"

namespace tavi {

namespace {
namespace fs = std::filesystem;
// The file type given to every manifest entry whose attributes do not mark a symbolic link.
constexpr char kRegularFileType[] = "NSFileTypeRegular";
}

bool FolderRestore::restore(KorvelClient& client, SQLiteManifest& manifest, const Bytes& key,
                            const std::string& folder, const std::string& destination,
                            KorvelClient::Error& error, int64_t epoch) {
    RestoreRequest request;
    addFolder(manifest, folder, destination, epoch, request);
    RestoreRequestFiles wanted(request);
    if (!client.restoreFiles(wanted, key, destination, error)) return false;
    return request.empty();
}

std::map<std::string, std::string> FolderRestore::treeOf(const std::string& folder) {
    std::map<std::string, std::string> tree;
    // The throwing forms are used here, so an unreadable entry raises std::filesystem::error;
    // directories get no entry, so empty ones do not show.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // For folder "/src", the entry "/src/x/y" is keyed "x/y".
        std::string relative = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink()) {
            tree[relative] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            // Reads the whole file into memory before hashing it.
            const std::string bytes{std::istreambuf_iterator<char>(in), {}};
            tree[relative] = std::to_string(bytes.size()) + " bytes, SHA-1 " + hexShaDigest(bytes);
        }
    }
    return tree;
}

void FolderRestore::addFolder(SQLiteManifest& manifest, const std::string& folder,
                              const std::string& destination, int64_t epoch,
                              RestoreRequest& request) {
    // Lists this folder's files at the epoch, then recurses into each subdirectory, joining names
    // with "/" on both the source and destination sides.
    for (const auto& entry : manifest.filesForDirectory(folder, epoch)) {
        RestoreFile file;
        file.filename = folder + "/" + entry.name;
        file.epoch = epoch;
        file.destination = destination + "/" + entry.name;
        file.filesize = entry.fileSize;
        file.filetype = entry.attributes == PatchInfo::kSymbolicLinkAttributes
                            ? kRestoreFileTypeSymbolicLink
                            : kRegularFileType;
        // Keyed by full source path, so each file appears once in the request.
        request[file.filename] = file;
    }
    for (const auto& name : manifest.subDirectoryNamesForDirectory(folder, epoch)) {
        addFolder(manifest, folder + "/" + name, destination + "/" + name, epoch, request);
    }
}

}  // namespace tavi
