#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "runtime/Bytes.h"

namespace tavi {

class Value;
using List = std::vector<Value>;
using Dict = std::map<std::string, Value>;

// A small dynamically typed value for notification payloads, user info and
// settings. The accessors never fail: a value of another kind answers the
// accessor's neutral default (0, false, "", empty), numbers convert among
// themselves.
class Value {
  public:
    enum class Type { Null, Bool, Int, Double, String, Bytes, List, Dict, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T i) : data_(static_cast<int64_t>(i)) {}
    Value(double d) : data_(d) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(tavi::Bytes b) : data_(std::move(b)) {}
    Value(tavi::List l) : data_(std::move(l)) {}
    Value(tavi::Dict d) : data_(std::move(d)) {}
    // An opaque record passed by identity; asObject<T>() gives it back only
    // as the type it was stored with.
    template <typename T>
    Value(std::shared_ptr<T> object) : data_(ObjectRef{std::move(object), typeid(T)}) {}

    Type type() const { return static_cast<Type>(data_.index()); }
    bool isNull() const { return type() == Type::Null; }

    bool asBool() const;
    int64_t asInt() const;
    double asDouble() const;
    const std::string& asString() const;
    const tavi::Bytes& asBytes() const;
    const tavi::List& asList() const;
    const tavi::Dict& asDict() const;

    // The stored record when it was stored as T (any type for T = void),
    // otherwise nullptr.
    template <typename T>
    std::shared_ptr<T> asObject() const {
        const auto* ref = std::get_if<ObjectRef>(&data_);
        if (!ref) return nullptr;
        if constexpr (std::is_void_v<T>) {
            return ref->ptr;
        } else {
            if (ref->type != typeid(T)) return nullptr;
            return std::static_pointer_cast<T>(ref->ptr);
        }
    }

    // Objects compare by identity, everything else by content.
    bool operator==(const Value& other) const = default;

  private:
    struct ObjectRef {
        std::shared_ptr<void> ptr;
        std::type_index type;
        bool operator==(const ObjectRef& other) const { return ptr == other.ptr; }
    };

    std::variant<std::monostate, bool, int64_t, double, std::string, tavi::Bytes, tavi::List,
                 tavi::Dict, ObjectRef>
        data_;
};

// The value under key, or a null value when the key is missing.
const Value& lookup(const Dict& dict, const std::string& key);

}  // namespace tavi
