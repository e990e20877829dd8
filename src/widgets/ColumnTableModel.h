#pragma once

#include <QAbstractTableModel>
#include <functional>
#include <string>
#include <vector>

#include "runtime/Value.h"

namespace tavi {

// A read-only table whose columns are named and filled by functions: each column reads a row's
// value and turns it into text, through the column's formatter when it has one.
// Main thread only.
class ColumnTableModel : public QAbstractTableModel {
  public:
    struct Column {
        std::string identifier;
        QString title;
        std::function<Value(int row)> value;
        // Text of a value; nullptr shows text and numbers as they are.
        std::function<std::string(const Value&)> format;
        Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
    };

    explicit ColumnTableModel(std::vector<Column> columns, QObject* parent = nullptr);

    // The rows are read again, through `count`.
    void reload(int count);
    // The column of an identifier, or -1.
    int columnOf(const std::string& identifier) const;
    // The text a cell shows.
    QString text(int row, const std::string& identifier) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    std::vector<Column> columns_;
    int rows_ = 0;
};

}  // namespace tavi
