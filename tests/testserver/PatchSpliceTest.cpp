/*
 * These tests check how the patch header parser reads patch contents, and the fragment length the
 * content store derives from a content length. The parser is given a stream and the content's
 * total length. When it refuses a header, it fills a reason string, and the malformed cases
 * compare that string word for word. Well-formed cases check the closing size, where the header
 * ends and the chunk offsets.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ContentStore.h"
#include "PatchSplice.h"

namespace tavi {
namespace {

// Passes the whole string's length, so the parser can compare the body length that the header
// announces with what follows the header.
std::optional<PatchContentHeader> parse(const std::string& content, std::string& why) {
    std::istringstream in(content);
    return parsePatchHeader(in, content.size(), why);
}

// Filler body; in these cases only its length matters to the parser.
std::string bytes(size_t length) {
    return std::string(length, 'x');
}

TEST(PatchSpliceTest, HeaderIsRead) {
    struct Case {
        const char* what;
        std::string content;
        uint64_t size;
        std::vector<uint64_t> offsets;
    };
    // In these cases the body is the sum of the chunk lengths plus 8 closing bytes, unless a chunk
    // reaches the closing size itself. For example, 12288 + 1720 = 14008 and 16384 + 8 = 16392
    // need no extra bytes.
    const Case cases[] = {
        {"chunks, then the closing block",
         "3\n0:0:4096\n8192:0:4096\n16392:2:0\n" + bytes(8200),
         16392,
         {0, 8192}},
        {"a last chunk that the closing block completes",
         "2\n12288:0:1720\n14008:2:0\n" + bytes(1720),
         14008,
         {12288}},
        {"the closing block as a chunk of its own",
         "2\n16384:0:8\n16392:2:0\n" + bytes(8),
         16392,
         {16384}},
        {"no chunk", "1\n16392:2:0\n" + bytes(8), 16392, {}},
        {"offsets past 4 GiB",
         "2\n8589934592:0:4096\n17179869192:2:0\n" + bytes(4104),
         17179869192,
         {8589934592}},
    };
    for (const Case& c : cases) {
        std::string why;
        auto header = parse(c.content, why);
        ASSERT_TRUE(header.has_value()) << c.what << ": " << why;
        EXPECT_EQ(header->size, c.size) << c.what;
        // The bodies hold only 'x', so the last line feed in the content ends the header.
        EXPECT_EQ(header->headerLength, c.content.find_last_of('\n') + 1) << c.what;
        std::vector<uint64_t> offsets;
        for (const auto& chunk : header->chunks) offsets.push_back(chunk.offset);
        EXPECT_EQ(offsets, c.offsets) << c.what;
    }
}

TEST(PatchSpliceTest, MalformedHeaderIsRefused) {
    struct Case {
        std::string content;
        const char* why;
    };
    // The reasons quote the offending line or number as it was read, including the line's place in
    // the header and the body length actually found.
    const Case cases[] = {
        {"x\n8:2:0\n", "bad patch line count"},
        {"0\n", "bad patch line count"},
        {"-1\n8:2:0\n", "bad patch line count"},
        {"2\n0:0:4096\n", "bad patch header line 2"},
        {"1\n8:0:0\n", "bad patch line kind: 8:0:0"},
        {"2\n0:2:0\n8:2:0\n", "bad patch line kind: 0:2:0"},
        {"1\n8:2:4\n", "bad patch line kind: 8:2:4"},
        {"2\n0:0\n8:2:0\n", "bad patch header line 1"},
        {"2\n0:0:-8\n8:2:0\n", "bad patch header line 1"},
        {"2\n0:0:18446744073709551616\n8:2:0\n", "bad patch header line 1"},
        {"2\n0:0:8 \n8:2:0\n", "bad patch header line 1"},
        {"2\n" + std::string(70, '0') + ":0:8\n8:2:0\n", "bad patch header line 1"},
        {"1\n0:2:0\n", "patch closing size 0 is not a padded size"},
        {"1\n12:2:0\n" + bytes(8), "patch closing size 12 is not a padded size"},
        {"1\n9223372036854775816:2:0\n" + bytes(8),
         "patch closing size 9223372036854775816 is not a padded size"},
        {"2\n100:0:4096\n8192:2:0\n" + bytes(4104),
         "patch chunk 100:0:4096 lies off the grid or beyond the closing size"},
        {"2\n8192:0:8\n8192:2:0\n" + bytes(8),
         "patch chunk 8192:0:8 lies off the grid or beyond the closing size"},
        {"2\n18446744073709547520:0:4096\n8192:2:0\n" + bytes(4104),
         "patch chunk 18446744073709547520:0:4096 lies off the grid or beyond the closing size"},
        {"2\n0:0:4000\n8192:2:0\n" + bytes(4008), "patch chunk 0:0:4000 has the wrong length"},
        {"2\n4096:0:4104\n8192:2:0\n" + bytes(4104),
         "patch chunk 4096:0:4104 has the wrong length"},
        {"3\n4096:0:4096\n0:0:4096\n16392:2:0\n" + bytes(8200),
         "patch chunk 0:0:4096 is out of order"},
        {"3\n0:0:4096\n0:0:4096\n16392:2:0\n" + bytes(8200),
         "patch chunk 0:0:4096 is out of order"},
        {"2\n0:0:4096\n8192:2:0\n" + bytes(4096),
         "patch body of 4096 bytes where the header announces 4104"},
        {"2\n0:0:4096\n8192:2:0\n" + bytes(4112),
         "patch body of 4112 bytes where the header announces 4104"},
        {"2\n4096:0:4096\n8192:2:0\n" + bytes(4104),
         "patch body of 4104 bytes where the header announces 4096"},
        {"1\n8:2:0", "bad patch header line 1"},
    };
    for (const Case& c : cases) {
        std::string why;
        // Only the first 60 characters go into a failure message, to keep long cases readable.
        EXPECT_FALSE(parse(c.content, why).has_value()) << c.content.substr(0, 60);
        EXPECT_EQ(why, c.why) << c.content.substr(0, 60);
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
