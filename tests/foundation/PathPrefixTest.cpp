/*
 * Tests pathHasPrefix, componentsOfPath, isSingleFileName and liesStrictlyBelow, which work on
 * path strings alone. Prefix matching compares whole components and is case-sensitive.
 * liesStrictlyBelow also needs each component past the folder to be a single name, so ".", "..",
 * empty components and embedded NUL bytes all fail it.
 */
#include <gtest/gtest.h>

#include "foundation/PathPrefix.h"

namespace tavi {
namespace {

// A trailing slash on the folder changes nothing, and "/" holds every absolute path but no
// relative one.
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
    // Repeated and trailing slashes yield no empty components, and a leading "/" stays as a
    // component of its own.
    EXPECT_EQ(componentsOfPath("/a//b/"), (std::vector<std::string>{"/", "a", "b"}));
    EXPECT_EQ(componentsOfPath("a/b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(componentsOfPath("/"), (std::vector<std::string>{"/"}));
    EXPECT_TRUE(componentsOfPath("").empty());
}

// A NUL byte passes every comparison of the string but ends the name for the kernel: "..\0x"
// is ".." to openat.
TEST(PathPrefixTest, ASingleFileNameCannotLeadUpAcrossOrNowhere) {
    using namespace std::string_literals;
    // Names that only begin with ".." or "." pass; the non-ASCII byte passes too, since no
    // encoding is checked.
    for (const std::string& name : {"a"s, "..namedfork"s, ".bashrc"s, "a b"s, "\xff"s}) {
        EXPECT_TRUE(isSingleFileName(name)) << name;
    }
    // Empty, ".", "..", any slash and any NUL byte are refused.
    for (const std::string& name : {""s, "."s, ".."s, "a/b"s, "/"s, "..\0x"s, "x\0"s, "\0"s}) {
        EXPECT_FALSE(isSingleFileName(name)) << name;
    }
}

TEST(PathPrefixTest, LiesStrictlyBelowOnlyThroughSingleNames) {
    using namespace std::string_literals;
    struct Case {
        std::string path;
        std::string folder;
        bool expected;
    };
    // Strictly below means at least one more component under the folder. It also means no "..",
    // "." or empty component on the way and no NUL anywhere in either string.
    const Case cases[] = {
        {"/home/ann/r/a.txt", "/home/ann/r", true},
        {"/home/ann/r/sub/a.txt", "/home/ann/r/", true},
        {"/home/ann/r/photo.jpg/..namedfork/rsrc", "/home/ann/r", true},
        {"/a", "/", true},
        {"/home/ann/r", "/home/ann/r", false},
        {"/home/ann/r/", "/home/ann/r", false},
        {"/home/ann/rr/x", "/home/ann/r", false},
        {"/home/ann/.bashrc", "/home/ann/r", false},
        {"/home/ann/r/../.bashrc", "/home/ann/r", false},
        {"/home/ann/r/./x", "/home/ann/r", false},
        {"/home/ann/r//x", "/home/ann/r", false},
        {"/home/ann/r/..\0x/.bashrc"s, "/home/ann/r", false},
        {"/home/ann/r/x/..\0"s, "/home/ann/r", false},
        {"/home/ann/r\0/x"s, "/home/ann/r\0"s, false},
        {"r/x", "r", false},
    };
    // "/home/ann/r/" is not below "/home/ann/r", and neither is "/home/ann/rr/x", which shares the
    // leading characters but not the component.
    for (const Case& c : cases) {
        EXPECT_EQ(liesStrictlyBelow(c.path, c.folder), c.expected) << c.path << " in " << c.folder;
    }
}

}  // namespace
}  // namespace tavi
