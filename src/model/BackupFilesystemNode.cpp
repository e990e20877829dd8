#include "model/BackupFilesystemNode.h"

namespace tavi {

BackupFilesystemNode::BackupFilesystemNode(std::string name, BackupFilesystemNode* parent)
    : name_(std::move(name)), parent_(parent) {}

BackupFilesystemNode::~BackupFilesystemNode() {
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
    if (recursive) children_.clear();
}

BackupFilesystemNode* BackupFilesystemNode::addChild(std::unique_ptr<BackupFilesystemNode> child) {
    children_.push_back(std::move(child));
    return children_.back().get();
}

BackupFilesystemNode* BackupFilesystemNode::childNamed(const std::string& name) const {
    for (const auto& child : children_) {
        if (child->name() == name) return child.get();
    }
    return nullptr;
}

}  // namespace tavi
