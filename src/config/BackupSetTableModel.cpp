/*
 * Shows the caller's backup sets as table rows through arranged_, a copy sorted by name that every
 * row lookup reads; only reload() reads the caller's vector again. data() answers by column and
 * role, and setData() lets only the active column's check box change a set. refresh() repaints
 * every cell without sorting again, so a renamed set keeps its row until reload() runs.
 */
#include "config/BackupSetTableModel.h"

#include <algorithm>

#include "foundation/StringAdditions.h"
#include "widgets/ShownNames.h"

namespace tavi {

BackupSetTableModel::BackupSetTableModel(
    std::vector<std::shared_ptr<BackupSet>>& sets,
    std::function<void(const std::shared_ptr<BackupSet>&)> toggled, QObject* parent)
    : QAbstractTableModel(parent), sets_(sets), toggled_(std::move(toggled)) {
    // Without this the sorted copy starts empty, and the view shows no rows until the first
    // reload().
    reload();
}

void BackupSetTableModel::reload() {
    // The reset tells attached views that any row may now hold another set, so selections and
    // persistent indexes are dropped rather than left on the wrong rows.
    beginResetModel();
    arranged_ = sets_;
    // A stable sort keeps sets whose names differ only in case, such as "Docs" and "docs", in the
    // order the caller's list has them.
    std::stable_sort(arranged_.begin(), arranged_.end(), [](const auto& a, const auto& b) {
        return QString::fromStdString(a->name())
                   .compare(QString::fromStdString(b->name()), Qt::CaseInsensitive) < 0;
    });
    endResetModel();
}

void BackupSetTableModel::refresh() {
    // With no rows, rowCount() - 1 is -1 and the bottom-right index would be invalid.
    if (arranged_.empty()) return;
    emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

std::shared_ptr<BackupSet> BackupSetTableModel::setAtRow(int row) const {
    // Bad rows, including the -1 row of an invalid index, give nullptr, and data() and setData()
    // then answer nothing.
    if (row < 0 || row >= rowCount()) return nullptr;
    return arranged_[static_cast<size_t>(row)];
}

int BackupSetTableModel::rowOfSet(const BackupSet* set) const {
    for (size_t row = 0; row < arranged_.size(); ++row) {
        // Matches by pointer, not by name, so a replacement set with the same name gives -1.
        if (arranged_[row].get() == set) return static_cast<int>(row);
    }
    return -1;
}

int BackupSetTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(arranged_.size());
}

int BackupSetTableModel::columnCount(const QModelIndex& parent) const {
    // The progress column is last in Column, so the count is its value plus one.
    return parent.isValid() ? 0 : kRefreshColumn + 1;
}

QVariant BackupSetTableModel::data(const QModelIndex& index, int role) const {
    const std::shared_ptr<BackupSet> set = setAtRow(index.row());
    if (!set) return {};
    if (index.column() == kActiveColumn && role == Qt::CheckStateRole) {
        return set->isActive() ? Qt::Checked : Qt::Unchecked;
    }
    if (role == Qt::TextAlignmentRole && (index.column() == kFilesColumn ||
                                          index.column() == kSizeColumn)) {
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    if (index.column() == kRefreshColumn) {
        // This column answers only the churning flag, so it never shows text.
        return role == kChurningRole ? QVariant(set->churning()) : QVariant();
    }
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case kNameColumn:
            // From state.db, which a member writes: shown as the scope beside it is.
            return ShownNames::name(set->name());
        case kFilesColumn:
            return QString::fromStdString(stringForLongLongWithCommas(set->count()));
        case kSizeColumn:
            return QString::fromStdString(
                stringForHumanSizeWithBytes(static_cast<uint64_t>(std::max<int64_t>(0, set->size()))));
        default:
            return {};
    }
}

bool BackupSetTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    const std::shared_ptr<BackupSet> set = setAtRow(index.row());
    if (!set || index.column() != kActiveColumn || role != Qt::CheckStateRole) return false;
    // Any state but Checked, PartiallyChecked included, counts as inactive.
    const bool active = value.toInt() == Qt::Checked;
    // An unchanged value returns false, so neither the signal nor the toggled callback fires.
    if (active == set->isActive()) return false;
    set->setIsActive(active);
    emit dataChanged(index, index);
    // Runs after the flag is set and the row is repainted, so the callback sees the new state.
    if (toggled_) toggled_(set);
    return true;
}

QVariant BackupSetTableModel::headerData(int section, Qt::Orientation orientation,
                                         int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case kNameColumn:
            return QString("Backup Set");
        case kFilesColumn:
            return QString("Files");
        case kSizeColumn:
            return QString("Size");
        default:
            return QString();
    }
}

Qt::ItemFlags BackupSetTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // No column is editable, so setData() is reached only through the check box.
    if (index.column() == kActiveColumn) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

}  // namespace tavi
