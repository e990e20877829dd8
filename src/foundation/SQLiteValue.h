#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/Bytes.h"

namespace tavi {

// A point in time as the databases store it: seconds since 1970 as a double.
using SQLiteDate = std::chrono::system_clock::time_point;

// One value bound to a statement parameter. The kind follows the C++ type: integers of up to
// 32 bits bind as 32-bit integers (an unsigned value above 2^31 - 1 therefore stores its signed
// reading, as the files always held), wider ones as 64-bit integers.
class SQLiteValue {
  public:
    enum class Kind { Null, Bool, Int32, Int64, Double, Text, Blob, Date };

    SQLiteValue() = default;
    SQLiteValue(std::nullptr_t) {}
    SQLiteValue(bool b) : data_(b) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) SQLiteValue(T i) {
        if constexpr (sizeof(T) <= sizeof(int32_t)) {
            data_ = static_cast<int32_t>(i);
        } else {
            data_ = static_cast<int64_t>(i);
        }
    }
    SQLiteValue(double d) : data_(d) {}
    // A null pointer binds NULL.
    SQLiteValue(const char* s) {
        if (s) data_ = std::string(s);
    }
    SQLiteValue(std::string_view s) : data_(std::string(s)) {}
    SQLiteValue(std::string s) : data_(std::move(s)) {}
    SQLiteValue(Bytes b) : data_(std::move(b)) {}
    SQLiteValue(SQLiteDate d) : data_(d) {}

    Kind kind() const { return static_cast<Kind>(data_.index()); }

    bool asBool() const { return std::get<bool>(data_); }
    int32_t asInt32() const { return std::get<int32_t>(data_); }
    int64_t asInt64() const { return std::get<int64_t>(data_); }
    double asDouble() const { return std::get<double>(data_); }
    const std::string& asText() const { return std::get<std::string>(data_); }
    const Bytes& asBlob() const { return std::get<Bytes>(data_); }
    SQLiteDate asDate() const { return std::get<SQLiteDate>(data_); }

  private:
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, Bytes, SQLiteDate>
        data_;
};

}  // namespace tavi
