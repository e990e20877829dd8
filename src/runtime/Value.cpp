/*
 * Converting accessors for Value. The numeric ones coerce among bool, int and double, and give
 * zero or false for any other type. The reference ones return the held string, bytes, list or
 * dict, or else a shared static empty one, so a caller always gets a usable reference. lookup
 * treats a missing key the same way.
 */
#include "runtime/Value.h"

#include <cmath>
#include <limits>

namespace tavi {

namespace {

// One function-local static per type, made once; returned references stay valid for the rest of
// the program.
template <typename T>
const T& emptyOf() {
    static const T empty{};
    return empty;
}

// Clamps instead of converting out of range, which would be undefined.
int64_t doubleToInt(double d) {
    // NaN compares false with every bound below, so it must be caught first.
    if (std::isnan(d)) return 0;
    // The literal rounds to 2^63 as a double, so this catches every value too large for int64_t.
    // Values in range truncate toward zero: -3.7 gives -3, and 1e19 clamps to the maximum.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

}  // namespace

bool Value::asBool() const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(data_);
        case Type::Int:
            return std::get<int64_t>(data_) != 0;
        case Type::Double:
            // NaN is unequal to 0.0, so a NaN double reads as true.
            return std::get<double>(data_) != 0.0;
        default:
            return false;
    }
}

int64_t Value::asInt() const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(data_) ? 1 : 0;
        case Type::Int:
            return std::get<int64_t>(data_);
        case Type::Double:
            return doubleToInt(std::get<double>(data_));
        default:
            return 0;
    }
}

double Value::asDouble() const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(data_) ? 1.0 : 0.0;
        case Type::Int:
            return static_cast<double>(std::get<int64_t>(data_));
        case Type::Double:
            return std::get<double>(data_);
        default:
            return 0.0;
    }
}

const std::string& Value::asString() const {
    const auto* s = std::get_if<std::string>(&data_);
    return s ? *s : emptyOf<std::string>();
}

const Bytes& Value::asBytes() const {
    const auto* b = std::get_if<Bytes>(&data_);
    return b ? *b : emptyOf<Bytes>();
}

const List& Value::asList() const {
    const auto* l = std::get_if<List>(&data_);
    return l ? *l : emptyOf<List>();
}

const Dict& Value::asDict() const {
    const auto* d = std::get_if<Dict>(&data_);
    return d ? *d : emptyOf<Dict>();
}

const Value& lookup(const Dict& dict, const std::string& key) {
    auto it = dict.find(key);
    return it == dict.end() ? emptyOf<Value>() : it->second;
}

}  // namespace tavi
