/*
 * Owns a node's children as unique_ptrs in insertion order, together with a name index into them,
 * and takes subtrees apart without recursion.
 */
#include "model/BackupFilesystemNode.h"

namespace tavi {

BackupFilesystemNode::BackupFilesystemNode(std::string name, BackupFilesystemNode* parent)
    : name_(std::move(name)), parent_(parent) {}

BackupFilesystemNode::~BackupFilesystemNode() {
    // The children are moved to a local stack. Each popped node hands its own children to the
    // stack and empties its vector before it is destroyed, so no destructor ever runs with
    // children and depth never grows the call stack.
    Children pending = std::move(children_);
    while (!pending.empty()) {
        std::unique_ptr<BackupFilesystemNode> node = std::move(pending.back());
        pending.pop_back();
        for (auto& child : node->children_) pending.push_back(std::move(child));
        node->children_.clear();
    }
}

void BackupFilesystemNode::setState(int state, bool recursive) {
    state_ = state;
    if (!recursive) return;
    // The index is cleared along with the children, so it never points at freed nodes.
    childrenByName_.clear();
    children_.clear();
}

BackupFilesystemNode* BackupFilesystemNode::addChild(std::unique_ptr<BackupFilesystemNode> child) {
    BackupFilesystemNode* added = children_.emplace_back(std::move(child)).get();
    // The key views the child's own name, which stays at a fixed address while the unique_ptr
    // keeps the child alive, even when children_ grows.
    childrenByName_.emplace(added->name(), added);
    return added;
}

BackupFilesystemNode* BackupFilesystemNode::childNamed(std::string_view name) const {
    const auto found = childrenByName_.find(name);
    return found == childrenByName_.end() ? nullptr : found->second;
}

}  // namespace tavi
