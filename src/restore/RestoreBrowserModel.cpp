/*
 * Serves a RestorePathNode tree to Qt's item model. Each index carries its node as the internal
 * pointer, and the invalid index stands for root_. A node's parent index is found by searching its
 * grandparent's children for its row. rowCount and index list children, while hasChildren and
 * flags ask only isLeaf, so asking whether a row can open reads nothing. setRoot resets the whole
 * model, so no index into an old tree survives a change of epoch.
 */
#include "restore/RestoreBrowserModel.h"

#include <QApplication>
#include <QMimeDatabase>
#include <QStyle>

#include "widgets/ShownNames.h"

namespace tavi {

void RestoreBrowserModel::setRoot(RestorePathNode::Ptr root) {
    beginResetModel();
    root_ = std::move(root);
    endResetModel();
}

RestorePathNode* RestoreBrowserModel::nodeForIndex(const QModelIndex& index) const {
    // The pointer put there by index() or indexForNode(); it is valid only while root_ still holds
    // the node.
    return index.isValid() ? static_cast<RestorePathNode*>(index.internalPointer()) : nullptr;
}

PathNode* RestoreBrowserModel::nodeOrRoot(const QModelIndex& index) const {
    return index.isValid() ? nodeForIndex(index) : root_.get();
}

QModelIndex RestoreBrowserModel::indexForNode(const PathNode* node) const {
    // Null nodes, the root and nodes with no parent map to the invalid index, which stands for the
    // invisible root.
    if (!node || node == root_.get() || !node->parent()) return {};
    const PathNode::List& siblings = node->parent()->childrenLoadIfNecessary(false);
    // A linear search of the siblings for the node's row.
    for (size_t row = 0; row < siblings.size(); ++row) {
        if (siblings[row].get() == node) {
            return createIndex(static_cast<int>(row), 0, const_cast<PathNode*>(node));
        }
    }
    return {};
}

QModelIndex RestoreBrowserModel::index(int row, int column, const QModelIndex& parent) const {
    PathNode* node = nodeOrRoot(parent);
    // Only column 0 exists; negative rows and rows past the children give the invalid index.
    if (!node || column != 0 || row < 0) return {};
    const PathNode::List& children = node->children();
    if (row >= static_cast<int>(children.size())) return {};
    return createIndex(row, 0, children[row].get());
}

QModelIndex RestoreBrowserModel::parent(const QModelIndex& index) const {
    RestorePathNode* node = nodeForIndex(index);
    return node ? indexForNode(node->parent()) : QModelIndex();
}

int RestoreBrowserModel::rowCount(const QModelIndex& parent) const {
    PathNode* node = nodeOrRoot(parent);
    // A parent index past column 0 has no children, and leaves never list their children.
    if (!node || parent.column() > 0 || node->isLeaf()) return 0;
    return static_cast<int>(node->children().size());
}

int RestoreBrowserModel::columnCount(const QModelIndex&) const {
    return 1;
}

bool RestoreBrowserModel::hasChildren(const QModelIndex& parent) const {
    PathNode* node = nodeOrRoot(parent);
    return node && !node->isLeaf();
}

QVariant RestoreBrowserModel::data(const QModelIndex& index, int role) const {
    RestorePathNode* node = nodeForIndex(index);
    if (!node) return {};
    switch (role) {
        case Qt::DisplayRole:
            return ShownNames::name(node->filename());
        case Qt::DecorationRole:
            return iconFor(*node);
        case kNodeRole:
            // Handed out as void* so views and delegates can recover the node without going back
            // through the model.
            return QVariant::fromValue(static_cast<void*>(node));
        default:
            return {};
    }
}

Qt::ItemFlags RestoreBrowserModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Lets the column view open no child column for a leaf.
    if (nodeForIndex(index)->isLeaf()) flags |= Qt::ItemNeverHasChildren;
    return flags;
}

// From the name and the type only: the file on this disk, if any, has nothing to do with it.
QIcon RestoreBrowserModel::iconFor(RestorePathNode& node) const {
    QStyle* style = QApplication::style();
    // Bundles fall through to the file icons below, so they are shown as files.
    if (node.isDirectory() && !node.isBundle()) return style->standardIcon(QStyle::SP_DirIcon);
    if (node.isSymLink()) return style->standardIcon(QStyle::SP_FileLinkIcon);
    const QIcon plain = style->standardIcon(QStyle::SP_FileIcon);
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(node.filename()),
                                                           QMimeDatabase::MatchExtension);
    // Uses the theme icon for the type, then the generic icon for its family, then the style's
    // plain file icon.
    return QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), plain));
}

}  // namespace tavi
