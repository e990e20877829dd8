#pragma once

#include <string>

#include "foundation/QVRException.h"

namespace tavi {

// Every failure of the SQLite layer. code() is SQLite's primary result code, or one of the layer's
// own codes below (which share numbers with SQLite's, as they always have).
class SQLiteException : public QVRException {
  public:
    static constexpr int kInvalidScalarQuery = 1;  // "Invalid scalar query"
    static constexpr int kLookupFailed = 2;        // column name, type index, in-memory attach
    static constexpr int kGetterOutOfBounds = 3;   // "Index out of bounds/Column not found"

    SQLiteException(int code, const std::string& reason)
        : QVRException("SQLiteException", reason), code_(code) {}

    int code() const { return code_; }

  private:
    int code_;
};

}  // namespace tavi
