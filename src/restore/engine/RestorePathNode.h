#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/PathNode.h"
#include "model/RestoreFile.h"

namespace tavi {

class SQLiteManifest;

// A node of the backed-up file tree as the manifest lists it at one epoch (a backup time, or -1
// for the latest content of every file, deleted files included). Nothing is read from the disk:
// folders, files and links, their sizes and whether a folder is a package come from manifest.db.
// Every node below a root carries the root's manifest and epoch.
//
// Listing a folder answers its subfolders first, then its files, each in the manifest's order (a
// file whose version flags carry 0x8000 is a symbolic link); PathNode then sorts the children by
// name. A name that could not be a path component (".", "..", empty, or holding "/") is never
// listed: it is logged and skipped, so no record can lead out of a restore's destination.
//
// Like PathNode, a tree is used by one thread at a time (the main thread). A manifest query that
// fails while listing is logged and the folder shows empty; building records raises the
// manifest's SQLiteException. The manifest outlives the tree.
class RestorePathNode : public PathNode {
  public:
    using Ptr = std::shared_ptr<RestorePathNode>;

    // The root of the tree at epoch: "/", a folder, without a parent.
    static Ptr rootNode(SQLiteManifest& manifest, int64_t epoch);
    // A node for relativePath below parent (not added to it), with the parent's manifest and
    // epoch and the attributes given.
    RestorePathNode(const std::string& relativePath, RestorePathNode* parent,
                    SQLiteManifest& manifest, int64_t epoch, const Attributes& attributes);

    List nodesAtPath(const std::string& path) override;
    // A folder that holds "Contents/PkgInfo" at the node's epoch shows as one item.
    bool isBundle() override;
    // The manifest lists nothing the user may not see.
    bool isHiddenSystemFile() const override { return false; }

    SQLiteManifest& manifest() const { return manifest_; }
    int64_t epoch() const { return epoch_; }

    // Adds the restore-file records of this node under the folder `base` (ending in "/"): a file
    // or link its own record, a folder with `recursive` the records of everything below it
    // (empty folders give none), placed below base under the folder's name. At epoch -1 a record
    // asks for the backup time of the file's newest content.
    void addFileInfosToDictionary(RestoreRequest& records, const std::string& base, bool recursive);
    // For a node the user selected: the record of its resource fork, when the manifest holds
    // one at the node's epoch. Only regular files have forks.
    std::optional<RestoreFile> resourceForkInfo(const std::string& base);

  protected:
    std::optional<Attributes> readAttributes() const override;

  private:
    RestorePathNode* restoreParent() const;
    std::optional<RestoreFile> fileInfo(const std::string& name, const std::string& destination,
                                        int64_t size, const char* type);

    SQLiteManifest& manifest_;
    const int64_t epoch_;
    const Attributes listed_;
    std::optional<bool> bundle_;
};

}  // namespace tavi
