#include <gtest/gtest.h>

#include "foundation/PathPrefix.h"

namespace tavi {
namespace {

TEST(PathPrefixTest, MatchesOnWholeComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool expected;
    };
    const Case cases[] = {
        {"/home/ann/Pictures", "/home/ann/Pictures", true},
        {"/home/ann/Pictures/a.jpg", "/home/ann/Pictures", true},
        {"/home/ann/Pictures Old/a.jpg", "/home/ann/Pictures", false},
        {"/home/ann/PicturesX", "/home/ann/Pictures", false},
        {"/home/ann/Pictures/a.jpg", "/home/ann/Pictures/", true},
        {"/home/ann", "/home/ann/Pictures", false},
        {"/home/ann/pictures/a.jpg", "/home/ann/Pictures", false},
        {"/x", "/", true},
        {"/", "/", true},
        {"relative/x", "/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathHasPrefix(c.path, c.folder), c.expected) << c.path << " in " << c.folder;
    }
}

TEST(PathPrefixTest, SplitsComponents) {
    EXPECT_EQ(componentsOfPath("/a//b/"), (std::vector<std::string>{"/", "a", "b"}));
    EXPECT_EQ(componentsOfPath("a/b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(componentsOfPath("/"), (std::vector<std::string>{"/"}));
    EXPECT_TRUE(componentsOfPath("").empty());
}

}  // namespace
}  // namespace tavi
