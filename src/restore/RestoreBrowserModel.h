#pragma once

#include <QAbstractItemModel>
#include <QIcon>

#include "restore/engine/RestorePathNode.h"

namespace tavi {

// The restore browser's rows: a tree of RestorePathNode from one root, listed as the column view
// opens folders (a folder's children are read from the manifest the first time its rows are
// asked for; hasChildren never lists). Each row shows the node's name and an icon chosen from its
// type and name alone, and answers its node under kNodeRole. Main thread only; the root is
// replaced as a whole when the epoch changes.
class RestoreBrowserModel : public QAbstractItemModel {
  public:
    // The row's RestorePathNode, as a pointer that lives as long as the root.
    static constexpr int kNodeRole = Qt::UserRole + 1;

    void setRoot(RestorePathNode::Ptr root);
    const RestorePathNode::Ptr& root() const { return root_; }

    // nullptr for an invalid index.
    RestorePathNode* nodeForIndex(const QModelIndex& index) const;
    QModelIndex indexForNode(const PathNode* node) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    PathNode* nodeOrRoot(const QModelIndex& index) const;
    QIcon iconFor(RestorePathNode& node) const;

    RestorePathNode::Ptr root_;
};

}  // namespace tavi
