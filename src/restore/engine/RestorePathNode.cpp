/*
 * Builds the browsable tree and the restore records from manifest queries only. Listing makes
 * child nodes that share this node's manifest and epoch and carry their listed attributes, which
 * readAttributes() hands back unchanged. Record building walks the children recursively.
 * fileInfo() turns one manifest path into a RestoreFile, resolves the latest epoch to a concrete
 * backup time and drops paths with no version.
 */
#include "restore/engine/RestorePathNode.h"

#include "foundation/PathPrefix.h"
#include "foundation/QVRLog.h"
#include "foundation/ResourceFork.h"
#include "foundation/SQLiteException.h"
#include "model/PatchInfo.h"
#include "model/RestoreRequestFiles.h"
#include "model/SQLiteManifest.h"

namespace tavi {

namespace {

// Joins without doubling the slash: "/" and "a" give "/a", and "/Users" and "a" give "/Users/a".
std::string childPath(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

}  // namespace

RestorePathNode::Ptr RestorePathNode::rootNode(SQLiteManifest& manifest, int64_t epoch) {
    Attributes folder;
    folder.type = FileType::Directory;
    // Only the type is set; the other fields keep the defaults of Attributes.
    return std::make_shared<RestorePathNode>("/", nullptr, manifest, epoch, folder);
}

RestorePathNode::RestorePathNode(const std::string& relativePath, RestorePathNode* parent,
                                 SQLiteManifest& manifest, int64_t epoch,
                                 const Attributes& attributes)
    : PathNode(relativePath, parent), manifest_(manifest), epoch_(epoch), listed_(attributes) {}

std::optional<PathNode::Attributes> RestorePathNode::readAttributes() const {
    // Attributes come from the listing that made the node, never from the disk.
    return listed_;
}

PathNode::List RestorePathNode::nodesAtPath(const std::string& path) {
    List nodes;
    // What the manifest names as one entry of a folder must never be a way up, across or
    // nowhere (a NUL byte would end the name early where it is made).
    auto add = [&](const std::string& name, const Attributes& attributes) {
        if (!isSingleFileName(name)) {
            QVRLogWarning("Skipping the manifest entry \"%s\" in %s: not a file name",
                          QVRLogName(name).c_str(), QVRLogName(path).c_str());
            return;
        }
        nodes.push_back(
            std::make_shared<RestorePathNode>(name, this, manifest_, epoch_, attributes));
    };
    try {
        for (const std::string& name : manifest_.subDirectoryNamesForDirectory(path, epoch_)) {
            Attributes folder;
            folder.type = FileType::Directory;
            add(name, folder);
        }
        for (const SQLiteManifest::DirectoryEntry& entry :
             manifest_.filesForDirectory(path, epoch_)) {
            Attributes file;
            // A negative manifest size is clamped, so -1 shows as 0 bytes rather than turning into
            // a huge unsigned value.
            file.size = static_cast<uint64_t>(std::max<int64_t>(entry.fileSize, 0));
            file.type = (entry.attributes & PatchInfo::kSymbolicLinkAttributes) != 0
                            ? FileType::SymbolicLink
                            : FileType::Regular;
            add(entry.name, file);
        }
    } catch (const SQLiteException& e) {
        // As an unreadable folder on disk: listed once, empty.
        QVRLogError("Could not list %s in the manifest: %s", QVRLogName(path).c_str(), e.what());
        // Entries added before the failure are dropped, so the folder never shows partly listed.
        nodes.clear();
    }
    return nodes;
}

bool RestorePathNode::isBundle() {
    if (bundle_) return *bundle_;
    // Cached before the query, so a failed lookup stays false and is not tried again on later
    // calls.
    bundle_ = false;
    if (!isDirectory()) return false;
    try {
        bundle_ = manifest_.hasFile(childPath(path(), "Contents/PkgInfo"), epoch_);
    } catch (const SQLiteException& e) {
        QVRLogError("Could not look into %s in the manifest: %s", path().c_str(), e.what());
    }
    return *bundle_;
}

std::optional<RestoreFile> RestorePathNode::fileInfo(const std::string& name,
                                                     const std::string& destination, int64_t size,
                                                     const char* type) {
    RestoreFile file;
    file.filename = name;
    file.destination = destination;
    file.filesize = size;
    file.filetype = type;
    file.epoch = epoch_;
    // At the latest epoch the record's epoch becomes the newest version's backup time; a path with
    // no version yields nothing and is left out of the restore.
    if (epoch_ == kEpochLatest) {
        // The server is asked for a version by its backup time.
        std::shared_ptr<PatchInfo> newest = manifest_.patchInfo(name, kEpochLatest);
        if (!newest) {
            QVRLogWarning("No content of %s in the manifest; not restored",
                          QVRLogName(name).c_str());
            return std::nullopt;
        }
        file.epoch = newest->bTime();
    }
    return file;
}

void RestorePathNode::addFileInfosToDictionary(RestoreRequest& records, const std::string& base,
                                               bool recursive) {
    // For the folder "Docs" under the base "/dest/", the destination is "/dest/Docs" and its
    // children are placed under "/dest/Docs/".
    const std::string destination = base + filename();
    if (isDirectory()) {
        if (!recursive) return;
        for (const PathNode::Ptr& child : children()) {
            std::static_pointer_cast<RestorePathNode>(child)->addFileInfosToDictionary(
                records, destination + "/", true);
        }
        return;
    }
    const char* type = isSymLink() ? kRestoreFileTypeSymbolicLink : kRestoreFileTypeRegular;
    if (auto file = fileInfo(path(), destination, static_cast<int64_t>(size()), type)) {
        // Keyed by manifest path, so adding the same node twice keeps one record, the last one.
        records[file->filename] = std::move(*file);
    }
}

std::optional<RestoreFile> RestorePathNode::resourceForkInfo(const std::string& base) {
    if (isDirectory() || isSymLink()) return std::nullopt;
    // The fork is its own manifest path, the file's path plus the suffix; its destination gets the
    // same suffix.
    const std::string fork = path() + kResourceForkPathSuffix;
    std::shared_ptr<PatchInfo> version = manifest_.patchInfo(fork, epoch_);
    // A negative size is treated as no fork.
    if (!version || version->fileSize() < 0) return std::nullopt;
    std::optional<RestoreFile> file = fileInfo(fork, base + filename() + kResourceForkPathSuffix,
                                               version->fileSize(), kRestoreFileTypeRegular);
    // The fork's own backup time, which may differ from its file's.
    if (file) file->epoch = version->bTime();
    return file;
}

}  // namespace tavi
