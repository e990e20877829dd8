/*
 * Checks Value, the runtime's tagged variant. Its accessors convert among bool, integer and double
 * and return a default for any other held type. Dicts, lists and bytes nest and compare by
 * content. Shared objects are held by pointer, compare by identity, and come back only as their
 * own type or as void.
 */
#include <gtest/gtest.h>

#include <limits>

#include "runtime/Value.h"

namespace tavi {
namespace {

// One row of the table below: a Value and what each accessor must return for it.
struct AccessCase {
    const char* what;
    Value value;
    bool asBool;
    int64_t asInt;
    double asDouble;
    std::string asString;
};

TEST(ValueTest, AccessorsConvertNumbersAndDefaultOtherwise) {
    // A double truncates for asInt (2.75 gives 2) and saturates at the int64 maximum when too
    // large (1e300); a string is not parsed ("12" gives 0 and false); and any non-string gives an
    // empty asString.
    const AccessCase cases[] = {
        {"null", Value(), false, 0, 0.0, ""},
        {"true", Value(true), true, 1, 1.0, ""},
        {"int", Value(-42), true, -42, -42.0, ""},
        {"unsigned 64", Value(uint64_t{7}), true, 7, 7.0, ""},
        {"double", Value(2.75), true, 2, 2.75, ""},
        {"huge double", Value(1e300), true, std::numeric_limits<int64_t>::max(), 1e300, ""},
        {"string", Value("12"), false, 0, 0.0, "12"},
        {"bytes", Value(Bytes{1, 2}), false, 0, 0.0, ""},
        {"list", Value(List{1, 2}), false, 0, 0.0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.asBool(), c.asBool) << c.what;
        EXPECT_EQ(c.value.asInt(), c.asInt) << c.what;
        // Exact equality of doubles holds here because each expected value is the same literal
        // converted the same way.
        EXPECT_EQ(c.value.asDouble(), c.asDouble) << c.what;
        EXPECT_EQ(c.value.asString(), c.asString) << c.what;
    }
    // NaN has no integer value: asInt gives 0 for it, not a saturated bound.
    EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()).asInt(), 0);
}

TEST(ValueTest, ContainersNestAndCompareByContent) {
    Dict info{{"size", 10}, {"names", List{"a", "b"}}, {"raw", Bytes{0xff}}};
    Value v(info);
    EXPECT_EQ(v.type(), Value::Type::Dict);
    // lookup returns a null Value for an absent key, as the "missing" check shows.
    EXPECT_EQ(lookup(v.asDict(), "size").asInt(), 10);
    EXPECT_EQ(lookup(v.asDict(), "names").asList().at(1).asString(), "b");
    EXPECT_EQ(lookup(v.asDict(), "raw").asBytes(), Bytes{0xff});
    EXPECT_TRUE(lookup(v.asDict(), "missing").isNull());
    // Asking a non-container for a container gives an empty one rather than failing.
    EXPECT_TRUE(Value(5).asDict().empty());
    EXPECT_TRUE(Value(5).asList().empty());
    EXPECT_TRUE(Value(5).asBytes().empty());
    EXPECT_EQ(v, Value(info));
    // After the source Dict changes, v no longer equals a Value built from it, so v holds its own
    // copy of the contents.
    info["size"] = 11;
    EXPECT_NE(v, Value(info));
}

struct Record {
    int id;
};

TEST(ValueTest, ObjectsTravelByIdentityAndOnlyAsTheirOwnType) {
    auto record = std::make_shared<Record>(Record{7});
    Value v(record);
    EXPECT_EQ(v.asObject<Record>(), record);
    // asObject<void> hands back the pointer whatever the held type is.
    EXPECT_EQ(v.asObject<void>(), record);
    // A type that does not match gives nullptr instead of a reinterpreting cast.
    EXPECT_EQ(v.asObject<int>(), nullptr);
    EXPECT_EQ(Value(3).asObject<Record>(), nullptr);
    EXPECT_EQ(v, Value(record));
    // Equal contents in a different object are unequal: objects compare by pointer.
    EXPECT_NE(v, Value(std::make_shared<Record>(Record{7})));
}

}  // namespace
}  // namespace tavi
