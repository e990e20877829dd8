#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/PatchHeader.h"

namespace tavi {
namespace {

constexpr uint64_t kBlock = 262144;

RDiffChangedBlock block(uint64_t index) {
    return {index * kBlock, kBlock, RDiffChangedBlock::kChanged};
}

// "count\n" + lines, as the header writes them.
std::string header(const std::vector<std::string>& lines) {
    std::string text = std::to_string(lines.size()) + "\n";
    for (const auto& line : lines) text += line + "\n";
    return text;
}

std::vector<std::string> chunkLines(uint64_t from, uint64_t to) {
    std::vector<std::string> lines;
    for (uint64_t at = from; at < to; at += 4096) lines.push_back(std::to_string(at) + ":0:4096");
    return lines;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PatchHeaderTest, LinesForChangedBlocksAndTheClosingBlock) {
    const uint64_t fiveMiB = 5242880;  // 20 whole blocks
    const uint64_t grownLength = fiveMiB + 100;
    struct Case {
        const char* name;
        std::vector<RDiffChangedBlock> blocks;
        uint64_t readLength;
        std::string text;
    };
    const Case cases[] = {
        {"second block changed", {block(1)}, grownLength,
         header(chunkLines(kBlock, 2 * kBlock) + std::vector<std::string>{"5242984:2:0"})},
        {"nothing changed", {}, grownLength, header({"5242984:2:0"})},
        // The last block is partial: its last chunk reaches the padded size
        // and ends with the closing block.
        {"grown into a partial block", {block(20)}, grownLength,
         header({"5242880:0:104", "5242984:2:0"})},
        // Ending on a block boundary, the closing block follows the last
        // chunk and needs a line of its own: the padded size alone cannot
        // tell whether the file grew, shrank by under 8 bytes (same padded
        // size, a different closing block) or stayed.
        {"grown to a block boundary", {block(19)}, fiveMiB,
         header(chunkLines(fiveMiB - kBlock, fiveMiB) +
                std::vector<std::string>{"5242880:0:8", "5242888:2:0"})},
        {"shrunk to a block boundary", {}, fiveMiB, header({"5242880:0:8", "5242888:2:0"})},
        {"earlier block changed, ending on a block boundary", {block(1)}, fiveMiB,
         header(chunkLines(kBlock, 2 * kBlock) +
                std::vector<std::string>{"5242880:0:8", "5242888:2:0"})},
        {"blocks of unknown type are left out", {{kBlock, kBlock, 1}}, grownLength,
         header({"5242984:2:0"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchHeader patch(c.blocks, c.readLength - c.readLength % 8 + 8, c.readLength);
        EXPECT_EQ(patch.text(), c.text);
    }
}

TEST(PatchHeaderTest, ChunksCarryTheFilesBytesUpToItsEnd) {
    const uint64_t length = 5242880 + 100;
    PatchHeader patch({block(19), block(20)}, length - length % 8 + 8, length);
    ASSERT_EQ(patch.chunkOffsets().size(), 65u);
    EXPECT_EQ(patch.chunkOffsets().front(), 19 * kBlock);
    EXPECT_EQ(patch.plainLength(19 * kBlock), 4096u);
    EXPECT_EQ(patch.plainLength(20 * kBlock), 100u);
    EXPECT_EQ(patch.chunkBytes(), 65u * 4096);

    PatchHeader closing({}, 5242888, 5242880);
    EXPECT_EQ(closing.chunkOffsets(), std::vector<uint64_t>{5242880});
    EXPECT_EQ(closing.plainLength(5242880), 0u);
}

TEST(PatchHeaderTest, OffsetsBeyondFourGiBAreWrittenWhole) {
    const uint64_t length = uint64_t{5} << 30;
    PatchHeader patch({{length - kBlock, kBlock, RDiffChangedBlock::kChanged}},
                      length + 8, length);
    std::string text = patch.text();
    EXPECT_EQ(text.rfind("66\n5368446976:0:4096\n", 0), 0u);
    EXPECT_NE(text.find("\n5368705024:0:4096\n5368709120:0:8\n5368709128:2:0\n"),
              std::string::npos);
}

}  // namespace
}  // namespace tavi
