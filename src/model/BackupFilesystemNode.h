#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/SelectionState.h"

namespace tavi {

// One path component of the selection tree with its explicit choice (SelectionState.h).
class BackupFilesystemNode {
  public:
    using Children = std::vector<std::unique_ptr<BackupFilesystemNode>>;

    // "/" and no parent for the root.
    BackupFilesystemNode(std::string name, BackupFilesystemNode* parent);
    // Takes the subtree apart without recursion: its depth is the stored selection's to choose.
    ~BackupFilesystemNode();
    BackupFilesystemNode(const BackupFilesystemNode&) = delete;
    BackupFilesystemNode& operator=(const BackupFilesystemNode&) = delete;

    const std::string& name() const { return name_; }
    BackupFilesystemNode* parent() const { return parent_; }
    // In the order they were added; names are unique among siblings.
    const Children& children() const { return children_; }
    int state() const { return state_; }

    // With `recursive` every child (and every choice below) is dropped.
    void setState(int state, bool recursive = true);
    // Returns the child, now owned by this node.
    BackupFilesystemNode* addChild(std::unique_ptr<BackupFilesystemNode> child);
    // The child of that exact name, or nullptr.
    BackupFilesystemNode* childNamed(std::string_view name) const;

  private:
    std::string name_;
    BackupFilesystemNode* parent_;
    Children children_;
    // The children by name, each key viewing its child's own name: a folder may hold tens of
    // thousands of choices, and loading looks a parent up for every row.
    std::unordered_map<std::string_view, BackupFilesystemNode*> childrenByName_;
    int state_ = kSelectionStateInherit;
};

}  // namespace tavi
