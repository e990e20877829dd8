#include <gtest/gtest.h>

#include "ContentStore.h"
#include "PatchSplice.h"

namespace tavi {
namespace {

TEST(PatchSpliceTest, HeaderIsReadOrRefused) {
    std::string why;
    auto header = parsePatchHeader("3\n0:0:8\n16:0:8\n24:2:0\nAAAAAAAABBBBBBBB", why);
    ASSERT_TRUE(header.has_value()) << why;
    EXPECT_EQ(header->size, 24u);
    EXPECT_EQ(header->headerLength, 22u);
    ASSERT_EQ(header->chunks.size(), 2u);
    EXPECT_EQ(header->chunks[1].offset, 16u);

    struct Case {
        const char* content;
        const char* why;
    };
    for (const Case& c : {
             Case{"x\n8:2:0\n", "bad patch line count"},
             Case{"0\n", "bad patch line count"},
             Case{"1\n8:0:0\n", "bad patch line kind"},
             Case{"2\n0:2:0\n8:2:0\n", "bad patch line kind"},
             Case{"1\n8:2:4\n", "bad patch line kind"},
             Case{"2\n0:0\n8:2:0\n", "bad patch header line"},
             Case{"2\n4:0:8\n8:2:0\nAAAAAAAA", "patch chunk beyond the closing size"},
             Case{"2\n0:0:18446744073709551615\n8:2:0\n", "patch chunk beyond the closing size"},
             Case{"2\n0:0:8\n8:2:0\nAAAA", "patch body shorter than its chunks"},
             Case{"2\n0:0:8\n8:2:0", "bad patch header line"},
         }) {
        EXPECT_FALSE(parsePatchHeader(c.content, why).has_value()) << c.content;
        EXPECT_EQ(why, c.why) << c.content;
    }
}

TEST(PatchSpliceTest, FragmentLengthFollowsTheBlockLayout) {
    for (auto [content, fragment] :
         {std::pair<uint64_t, uint64_t>{0, 0}, {8, 1}, {9216, 1024}, {10000, 1112}, {4609, 513}}) {
        EXPECT_EQ(ContentStore::fragmentLength(content), fragment) << content;
    }
}

}  // namespace
}  // namespace tavi
