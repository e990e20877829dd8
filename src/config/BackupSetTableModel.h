#pragma once

#include <QAbstractTableModel>
#include <functional>
#include <memory>
#include <vector>

#include "model/BackupSet.h"

namespace tavi {

// The backup-selection window's set table: the configuration's backup sets arranged by name
// (case-insensitive), one row each with its check box (the set's active flag), name, file
// count, size and, in the progress column under kChurningRole, whether it is being counted (the
// column's cell draws a spinner for it; the column has no text). Ticking a check box flips the set's flag first
// and then tells `toggled`. The sets list belongs to the caller and outlives the model; it is
// read again on reload(). Main thread only.
class BackupSetTableModel : public QAbstractTableModel {
  public:
    enum Column { kActiveColumn, kNameColumn, kFilesColumn, kSizeColumn, kRefreshColumn };
    static constexpr int kChurningRole = Qt::UserRole + 1;

    BackupSetTableModel(std::vector<std::shared_ptr<BackupSet>>& sets,
                        std::function<void(const std::shared_ptr<BackupSet>&)> toggled,
                        QObject* parent = nullptr);

    // The sets were added, removed, replaced or renamed: arranged again.
    void reload();
    // Counts and active flags changed: the rows are drawn again.
    void refresh();
    const std::vector<std::shared_ptr<BackupSet>>& arrangedObjects() const { return arranged_; }
    // nullptr outside the rows.
    std::shared_ptr<BackupSet> setAtRow(int row) const;
    // -1 when the set is not listed.
    int rowOfSet(const BackupSet* set) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    std::vector<std::shared_ptr<BackupSet>>& sets_;
    std::function<void(const std::shared_ptr<BackupSet>&)> toggled_;
    std::vector<std::shared_ptr<BackupSet>> arranged_;
};

}  // namespace tavi
