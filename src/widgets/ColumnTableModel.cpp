/*
 * Serves a read-only table whose cells are computed on demand: reload only records how many rows
 * there are and resets attached views, and data calls the column's value function for the
 * requested row, then formats the result as text. columnOf and text let callers read a cell by
 * column identifier rather than position, through the same data path a view uses.
 */
#include "widgets/ColumnTableModel.h"

#include "widgets/ShownNames.h"

namespace tavi {

namespace {

std::string plainText(const Value& value) {
    switch (value.type()) {
        case Value::Type::String:
            return value.asString();
        case Value::Type::Int:
            return std::to_string(value.asInt());
        default:
            return {};
    }
}

}  // namespace

ColumnTableModel::ColumnTableModel(std::vector<Column> columns, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)) {}

// Cells are not cached, so the column functions must answer for rows 0 to count-1 until the next
// reload.
void ColumnTableModel::reload(int count) {
    beginResetModel();
    rows_ = count;
    endResetModel();
}

int ColumnTableModel::columnOf(const std::string& identifier) const {
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].identifier == identifier) return static_cast<int>(i);
    }
    return -1;
}

// An unknown identifier gives column -1, so index returns an invalid index and the text is empty.
QString ColumnTableModel::text(int row, const std::string& identifier) const {
    return data(index(row, columnOf(identifier)), Qt::DisplayRole).toString();
}

int ColumnTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

int ColumnTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant ColumnTableModel::data(const QModelIndex& index, int role) const {
    // Rows at or past rows_ are refused, because the column functions are only expected to answer
    // below the last reloaded count.
    if (!index.isValid() || index.row() >= rows_) return {};
    const Column& column = columns_[index.column()];
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(column.alignment);
    if (role != Qt::DisplayRole) return {};
    Value value = column.value(index.row());
    // A name holding a line feed shows whole on its row, and two names never alike.
    return ShownNames::name(column.format ? column.format(value) : plainText(value));
}

QVariant ColumnTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= static_cast<int>(columns_.size())) {
        return {};
    }
    return columns_[section].title;
}

}  // namespace tavi
