#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/SelectionState.h"

namespace tavi {

// A node of an on-disk file tree, listed lazily one folder at a time, carrying the
// include/exclude selection: an explicit state (SelectionState.h) or 0, in which case the node
// takes its parent's effective state. A node owns its children and not its parent, so a tree
// lives as long as its root is held. No lock: a tree is used by one thread at a time.
//
// A subclass that shows something other than the disk (the restore browser's manifest) replaces
// nodesAtPath(), readAttributes(), isBundle() and isHiddenSystemFile().
class PathNode : public std::enable_shared_from_this<PathNode> {
  public:
    using Ptr = std::shared_ptr<PathNode>;
    using List = std::vector<Ptr>;

    enum class FileType { Regular, Directory, SymbolicLink };

    struct Attributes {
        uint64_t size = 0;
        FileType type = FileType::Regular;
        // -1 when there is none, and always for folders and links.
        int64_t resourceForkSize = -1;
        bool isBundle = false;
        // Never set for attributes read from disk.
        bool extensionHidden = false;
    };

    // A new node added to `parent` (without replacing a namesake) when one is given. For a root
    // (no parent) `relativePath` is the absolute path it stands for, "/" for the file system.
    static Ptr nodeAtRelativePathWithParent(const std::string& relativePath, PathNode* parent);

    // A node that is not added to `parent`; see nodeAtRelativePathWithParent().
    PathNode(std::string relativePath, PathNode* parent);
    virtual ~PathNode();
    PathNode(const PathNode&) = delete;
    PathNode& operator=(const PathNode&) = delete;

    // The entries of the folder at `path` as new nodes whose parent is this node, not added to
    // it, hidden system files left out; an unreadable folder gives none (logged).
    virtual List nodesAtPath(const std::string& path);

    std::string path() const;
    std::vector<std::string> components() const;
    std::string filename() const;
    std::string displayFilename();
    const std::string& relativePath() const { return relativePath_; }
    PathNode* parent() const { return parent_; }

    // The own state, or else the parent's effective state; 0 for a root without one.
    int state() const;
    int rawState() const { return state_; }
    // Normalised against the parent: a state equal to the inherited one, or an exclusion under
    // nothing selected, is stored as 0. Either way every explicit state in the loaded children
    // below is dropped.
    void setState(int state) { setState(state, false); }
    // With `force` the state is stored as given.
    void setState(int state, bool force);
    // Some loaded descendant carries an own state of 1; nothing is listed for this.
    bool hasIncludedChild() const;

    // Read with lstat on first use and kept; nothing (and nothing kept) when the path cannot be
    // examined, so the next call tries again.
    const std::optional<Attributes>& attributes();
    uint64_t size();
    // -1 without a resource fork (or without attributes).
    int64_t forkSize();
    // An empty fork counts.
    bool hasResourceFork();
    bool isDirectory();
    bool isSymLink();
    virtual bool isBundle();
    bool exists();
    // Anything but a folder, and a bundle.
    bool isLeaf();

    // children() lists the folder on first call; childrenLoadIfNecessary(false) never lists.
    const List& children() { return childrenLoadIfNecessary(true); }
    const List& childrenLoadIfNecessary(bool load);
    // Lists the folder again: what appeared since is added, the known children and their states
    // stay.
    const List& reloadChildren();
    List nonHiddenChildren();
    // With `replace` a child of the same file name is replaced in place (no sort). Otherwise
    // the node is appended and, with `sort`, the children are sorted.
    void addChild(Ptr child, bool replace, bool sort = true);
    // By file name, case-insensitively ("A", "a", "b").
    void sortChildren();
    // `path` starts with this node's file name ("/" and an absolute path for the file-system
    // root); lists folders on the way down. Nothing when a component is missing.
    Ptr nodeAtRelativePath(std::string_view path);

    bool isHiddenFile();
    // Whether the tree never lists or enters this path: one of its root's hidden system paths
    // (setHiddenSystemPaths()), or else of the system's own (isHiddenSystemPath()).
    virtual bool isHiddenSystemFile() const;
    // On a root: the paths its tree hides in place of the system's own ("." and ".." stay
    // hidden). A browser over folders that live under a system folder sets it.
    void setHiddenSystemPaths(std::set<std::string, std::less<>> paths);
    // The paths of every included file below this node; folders are listed only when included.
    std::vector<std::string> filenamesToBackup();
    std::string debugDescription() const;

    // "." and "..", the system's own folders ("/dev", "/etc", "/proc", "/sys", "/run", ...):
    // never listed, entered or recorded.
    static bool isHiddenSystemPath(std::string_view path);
    // Size of the path's resource fork, -1 when it has none or it cannot be read.
    static int64_t resourceForkSizeAtPath(const std::string& path);
    // Names listed one a line in this file are hidden wherever they lie ("/.hidden" unless
    // changed); the file is read again on the next need after a change.
    static void setHiddenNamesFile(const std::string& path);

  protected:
    // The disk's answer; a subclass may describe its nodes otherwise.
    virtual std::optional<Attributes> readAttributes() const;
    void setAttributes(const Attributes& attributes) { attributes_ = attributes; }

  private:
    void filenamesToBackup(std::vector<std::string>& paths);

    PathNode* parent_;
    std::string relativePath_;
    std::optional<Attributes> attributes_;
    List children_;
    bool childrenLoadedFromDisk_ = false;
    int state_ = kSelectionStateInherit;
    // A root's own hidden system paths; none: the system's. A pointer, so other nodes pay little.
    std::unique_ptr<const std::set<std::string, std::less<>>> hiddenSystemPaths_;
};

}  // namespace tavi
