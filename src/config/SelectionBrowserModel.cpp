/*
 * Keeps a tree of Items, one per listed row, that mirrors the caller's PathNode tree and is built
 * lazily. index and rowCount call list, which turns a node's current children into rows the first
 * time a row is asked for. An index's internal pointer is its Item, and each Item records its row
 * in its parent. relist keeps those row numbers in step while rows are removed and inserted. The
 * root Item has no node: its rows are the volumes given to setVolumes, and each folder leaves out
 * any path in mountPoints_.
 */
#include "config/SelectionBrowserModel.h"

#include <QApplication>
#include <QIcon>
#include <QMimeDatabase>
#include <QStyle>
#include <sstream>

#include "widgets/PathNodeCell.h"
#include "widgets/ShownNames.h"
#include "widgets/TaviImages.h"

namespace tavi {

// One row of the browser. Items own their children and point to their parent, so an Item stays at
// one address while it is listed.
struct SelectionBrowserModel::Item {
    PathNode* node = nullptr;
    Item* parent = nullptr;
    // The Item's position in its parent's children. createIndex uses it, and renumber must run
    // after any insert or erase.
    int row = 0;
    // A volume's own name; other rows show their file name.
    std::string name;
    // False until list has made the child rows. After that, only relist changes them.
    bool listed = false;
    std::vector<std::unique_ptr<Item>> children;
};

SelectionBrowserModel::SelectionBrowserModel(std::function<bool()> showHidden, QObject* parent)
    : QAbstractItemModel(parent), showHidden_(std::move(showHidden)),
      root_(std::make_unique<Item>()) {
    // Marked as listed because the root has no node to read. Without it, list would dereference a
    // null node; the root's rows come only from setVolumes.
    root_->listed = true;
}

SelectionBrowserModel::~SelectionBrowserModel() = default;

void SelectionBrowserModel::setVolumes(const std::vector<Volume>& volumes) {
    // A reset, because every Item and every index into the old rows is dropped.
    beginResetModel();
    root_->children.clear();
    mountPoints_.clear();
    for (const Volume& volume : volumes) {
        // Records each volume's path, so listableChildren can leave a volume out of the folder
        // that holds its mount point.
        mountPoints_.insert(volume.node->path());
        auto item = std::make_unique<Item>();
        item->node = volume.node;
        item->parent = root_.get();
        item->row = static_cast<int>(root_->children.size());
        item->name = volume.name;
        root_->children.push_back(std::move(item));
    }
    endResetModel();
}

SelectionBrowserModel::Item* SelectionBrowserModel::itemForIndex(const QModelIndex& index) const {
    return index.isValid() ? static_cast<Item*>(index.internalPointer()) : root_.get();
}

PathNode* SelectionBrowserModel::nodeForIndex(const QModelIndex& index) const {
    return index.isValid() ? itemForIndex(index)->node : nullptr;
}

std::vector<PathNode*> SelectionBrowserModel::listableChildren(Item& item) const {
    // An unset callback counts as "hide".
    const bool hidden = showHidden_ && showHidden_();
    std::vector<PathNode*> nodes;
    for (const PathNode::Ptr& child : item.node->children()) {
        if (!hidden && child->isHiddenFile()) continue;
        if (mountPoints_.count(child->path())) continue;
        nodes.push_back(child.get());
    }
    return nodes;
}

void SelectionBrowserModel::list(Item& item) const {
    if (item.listed) return;
    // Set before reading, so a second call adds nothing even if the node has no listable children.
    item.listed = true;
    for (PathNode* node : listableChildren(item)) {
        auto row = std::make_unique<Item>();
        row->node = node;
        row->parent = &item;
        row->row = static_cast<int>(item.children.size());
        item.children.push_back(std::move(row));
    }
}

void SelectionBrowserModel::renumber(Item& item) {
    for (size_t row = 0; row < item.children.size(); ++row)
        item.children[row]->row = static_cast<int>(row);
}

// The node keeps its children's order (by name), so the rows that stay keep theirs: the rows
// gone are removed and the new ones inserted where the node lists them, and the column views
// keep their selection.
void SelectionBrowserModel::relist(Item& item) {
    // Only folders already listed are read again. Unlisted ones stay lazy, and the root has no
    // node to reload.
    if (&item != root_.get() && item.listed && !item.node->isLeaf()) {
        item.node->reloadChildren();
        const std::vector<PathNode*> nodes = listableChildren(item);
        const std::set<PathNode*> kept(nodes.begin(), nodes.end());
        const QModelIndex parent = createIndex(item.row, 0, &item);
        auto& rows = item.children;
        // Removes from the back, so the positions still to visit are not moved by an earlier
        // erase.
        for (int row = static_cast<int>(rows.size()) - 1; row >= 0; --row) {
            if (kept.count(rows[static_cast<size_t>(row)]->node)) continue;
            beginRemoveRows(parent, row, row);
            rows.erase(rows.begin() + row);
            renumber(item);
            endRemoveRows();
        }
        // After the removals, the rows are in the same order as a subset of `nodes`, so one
        // forward pass is enough. For rows [a, c] and nodes [a, b, c], b is inserted at 1 and c
        // then matches at 2.
        for (size_t row = 0; row < nodes.size(); ++row) {
            if (row < rows.size() && rows[row]->node == nodes[row]) continue;
            beginInsertRows(parent, static_cast<int>(row), static_cast<int>(row));
            auto added = std::make_unique<Item>();
            added->node = nodes[row];
            added->parent = &item;
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(row), std::move(added));
            renumber(item);
            endInsertRows();
        }
    }
    // Recurses into every row, including ones just inserted. Those are not listed, so they only
    // pass through.
    for (const auto& child : item.children) relist(*child);
}

std::string SelectionBrowserModel::browserPathForIndex(const QModelIndex& index) const {
    std::vector<const Item*> chain;
    // Collects the Items from the row up to the root; an invalid index gives an empty chain and
    // the answer "/".
    for (const Item* item = itemForIndex(index); item != root_.get(); item = item->parent) {
        chain.push_back(item);
    }
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // For the volume "Data" and the folder "docs" inside it, this builds "/Data/docs".
        path += "/" + ((*it)->parent == root_.get() ? (*it)->name : (*it)->node->filename());
    }
    return path.empty() ? "/" : path;
}

QModelIndex SelectionBrowserModel::indexForBrowserPath(const std::string& browserPath) {
    std::istringstream components(browserPath);
    std::string component;
    Item* item = root_.get();
    QModelIndex index;
    while (std::getline(components, component, '/')) {
        // Skips the empty pieces from the leading slash and from doubled slashes, so "/" alone
        // answers an invalid index.
        if (component.empty()) continue;
        list(*item);
        Item* found = nullptr;
        for (const auto& child : item->children) {
            const std::string& name = item == root_.get() ? child->name : child->node->filename();
            // The loop does not stop at a match, so if two rows share a name, the last one is
            // taken.
            if (name == component) found = child.get();
        }
        if (!found) return {};
        item = found;
        index = createIndex(item->row, 0, item);
    }
    return index;
}

void SelectionBrowserModel::refresh() {
    relist(*root_);
    redraw(*root_);
}

void SelectionBrowserModel::redraw(Item& item) {
    if (item.children.empty()) return;
    // Emits one range per parent, from row 0 to the last row, then repeats for each child's own
    // rows.
    emit dataChanged(createIndex(0, 0, item.children.front().get()),
                     createIndex(item.children.back()->row, 0, item.children.back().get()));
    for (const auto& child : item.children) redraw(*child);
}

QModelIndex SelectionBrowserModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    Item* item = itemForIndex(parent);
    // Asking for any row reads the parent folder the first time, even a row past the end.
    list(*item);
    if (row >= static_cast<int>(item->children.size())) return {};
    return createIndex(row, 0, item->children[static_cast<size_t>(row)].get());
}

QModelIndex SelectionBrowserModel::parent(const QModelIndex& index) const {
    if (!index.isValid()) return {};
    Item* parent = itemForIndex(index)->parent;
    // Volume rows have the root as parent, which views see as the invalid index.
    if (parent == root_.get()) return {};
    return createIndex(parent->row, 0, parent);
}

int SelectionBrowserModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) return 0;
    Item* item = itemForIndex(parent);
    // A leaf answers 0 without being read; column 0 is the only column with rows.
    if (item != root_.get() && item->node->isLeaf()) return 0;
    list(*item);
    return static_cast<int>(item->children.size());
}

int SelectionBrowserModel::columnCount(const QModelIndex&) const {
    return 1;
}

bool SelectionBrowserModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) return !root_->children.empty();
    // Answers from the node alone without listing it. A folder whose children are all hidden or
    // mount points still answers true.
    return !itemForIndex(parent)->node->isLeaf();
}

QVariant SelectionBrowserModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const Item* item = itemForIndex(index);
    PathNode& node = *item->node;
    const bool volume = item->parent == root_.get();
    switch (role) {
        case Qt::DisplayRole:
            return ShownNames::name(volume ? item->name : node.filename());
        case Qt::DecorationRole: {
            QStyle* style = QApplication::style();
            if (volume) return style->standardIcon(QStyle::SP_DriveHDIcon);
            if (node.isSymLink()) return style->standardIcon(QStyle::SP_FileLinkIcon);
            if (node.isDirectory()) return style->standardIcon(QStyle::SP_DirIcon);
            return style->standardIcon(QStyle::SP_FileIcon);
        }
        case PathNodeCell::kStatusIconRole:
            // State 1 takes precedence over the partial icon. A node with neither gets no icon.
            if (node.state() == 1) return TaviImages::icon("success.tiff");
            if (node.hasIncludedChild()) return TaviImages::icon("partial.tiff");
            return {};
        default:
            return {};
    }
}

Qt::ItemFlags SelectionBrowserModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Lets views skip asking leaves for children.
    if (itemForIndex(index)->node->isLeaf()) flags |= Qt::ItemNeverHasChildren;
    return flags;
}

}  // namespace tavi
