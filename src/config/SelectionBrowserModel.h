#pragma once

#include <QAbstractItemModel>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/PathNode.h"

namespace tavi {

// The rows of the backup-selection window's column browser: column 0 lists the volumes by
// name, every other column the children of the folder chosen to its left, read from disk the
// first time its rows are asked for (hasChildren never lists). Hidden files are listed only
// while `showHidden` answers true. Each row shows its name, an icon by type and, under
// PathNodeCell::kStatusIconRole, "success" when the node is included and "partial" when
// something below it that is listed is.
//
// A browser path is "/" + volume name + the path inside the volume. A volume mounted inside
// another is listed once, as a volume of its own: its mount point is left out of the folder that
// holds it. The nodes belong to the caller's tree, which must outlive the model. Main thread only.
class SelectionBrowserModel : public QAbstractItemModel {
  public:
    struct Volume {
        std::string name;
        PathNode* node = nullptr;
    };

    explicit SelectionBrowserModel(std::function<bool()> showHidden, QObject* parent = nullptr);
    ~SelectionBrowserModel() override;

    void setVolumes(const std::vector<Volume>& volumes);
    // nullptr for an invalid index.
    PathNode* nodeForIndex(const QModelIndex& index) const;
    std::string browserPathForIndex(const QModelIndex& index) const;
    // Lists the folders on the way; an invalid index when a component is not listed.
    QModelIndex indexForBrowserPath(const std::string& browserPath);
    // After a count: every listed folder is listed again from disk, so a file made since shows,
    // and every listed row is drawn again, as the states may have changed.
    void refresh();

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    struct Item;

    Item* itemForIndex(const QModelIndex& index) const;
    // The rows that `item`'s node lists now, hidden files and mount points left out.
    std::vector<PathNode*> listableChildren(Item& item) const;
    void list(Item& item) const;
    void relist(Item& item);
    static void renumber(Item& item);
    void redraw(Item& item);

    std::function<bool()> showHidden_;
    std::unique_ptr<Item> root_;
    // The volumes' paths, which no folder lists.
    std::set<std::string> mountPoints_;
};

}  // namespace tavi
