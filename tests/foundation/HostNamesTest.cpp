/*
 * Checks isDnsLabel and isDnsName against a table of strings. A label is 1 to 63 letters, digits
 * or inner hyphens. A name is one or more labels joined by single dots, with no empty label and no
 * label that starts or ends with a hyphen.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/HostNames.h"

namespace tavi {
namespace {

TEST(HostNamesTest, LabelsAndNames) {
    struct Case {
        std::string text;
        bool label;
        bool name;
    };
    const Case cases[] = {
        {"eu-west-1", true, true},
        {"A9", true, true},
        {std::string(63, 'a'), true, true},
        {std::string(64, 'a'), false, false},
        {"", false, false},
        {"-a", false, false},
        {"a-", false, false},
        {"a/b", false, false},
        {"x@y", false, false},
        {"a_b", false, false},
        {"a b", false, false},
        {"tavi.test", false, true},
        {"tavi..test", false, false},
        {".tavi", false, false},
        {"tavi.", false, false},
        {"a.-b", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isDnsLabel(c.text), c.label) << c.text;
        EXPECT_EQ(isDnsName(c.text), c.name) << c.text;
    }
    // 64 copies of "abc." plus "d" makes 257 characters. Every label is valid, so only the length
    // of the whole name can cause the rejection.
    std::string longName;
    for (int i = 0; i < 64; ++i) longName += "abc.";
    EXPECT_FALSE(isDnsName(longName + "d"));
}

}  // namespace
}  // namespace tavi
