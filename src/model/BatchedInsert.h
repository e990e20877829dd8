#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "foundation/SQLiteDatabase.h"

namespace tavi {

// Rows for one table written by INSERT statements of many rows each. In a
// bulk import the cost of running a statement, not of storing a row,
// dominates when every row has a statement of its own.
//
// bindRow binds one Row to the parameters that start at firstIndex (1-based).
// The rows are written in the order added; call finish() for the last few.
template <typename Row>
class BatchedInsert {
  public:
    using BindRow = void (*)(SQLiteStatement& statement, int firstIndex, const Row& row);

    // Rows per statement: past about 64 a statement saves no more, and
    // 64 x 9 parameters stay far below SQLite's limit.
    static constexpr size_t kRowsPerInsert = 64;

    // head is "INSERT [OR REPLACE] INTO table", optionally with "(columns)".
    BatchedInsert(SQLiteDatabase& db, std::string head, int columns, BindRow bindRow)
        : db_(db),
          head_(std::move(head)),
          columns_(columns),
          bindRow_(bindRow),
          full_(db.prepareStatement(sql(kRowsPerInsert))) {
        rows_.reserve(kRowsPerInsert);
    }

    void add(Row row) {
        rows_.push_back(std::move(row));
        if (rows_.size() == kRowsPerInsert) {
            write(full_);
        }
    }

    // Writes the rows that did not fill a whole statement.
    void finish() {
        if (!rows_.empty()) {
            SQLiteStatement rest = db_.prepareStatement(sql(rows_.size()));
            write(rest);
        }
    }

  private:
    std::string sql(size_t rows) const {
        std::string row = "(?";
        for (int column = 1; column < columns_; ++column) {
            row += ",?";
        }
        row += ')';
        std::string text = head_ + " VALUES " + row;
        for (size_t i = 1; i < rows; ++i) {
            text += ',' + row;
        }
        return text;
    }

    void write(SQLiteStatement& statement) {
        for (size_t i = 0; i < rows_.size(); ++i) {
            bindRow_(statement, static_cast<int>(i) * columns_ + 1, rows_[i]);
        }
        statement.executeUpdate();
        rows_.clear();
    }

    SQLiteDatabase& db_;
    std::string head_;
    int columns_;
    BindRow bindRow_;
    SQLiteStatement full_;
    std::vector<Row> rows_;
};

}  // namespace tavi
