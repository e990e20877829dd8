/*
 * Exercises PatchInfo, one version record of a backed-up file. The tests build records from a
 * 40-character hex hash, format them as colon-separated patch lines, make deletion records, clamp
 * 64-bit times to 32 bits, and read patch lines back through ManifestReader::parsePatchLine. The
 * fields helper splits a line so single positions can be checked.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "model/ManifestReader.h"
#include "model/PatchInfo.h"

namespace tavi {
namespace {

const std::string kHash = "00112233445566778899aabbccddeeff01234567";

// Splits at every colon and keeps empty fields, so "a::b" gives three fields and a line without
// colons gives one.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
        out.push_back(line.substr(start, colon - start));
    }
    out.push_back(line.substr(start));
    return out;
}

TEST(PatchInfoTest, HashStringMustDecodeToTwentyBytes) {
    // 38 characters decode to 19 bytes and 42 to 21; both give nullptr, and only exactly 40 hex
    // characters are taken.
    EXPECT_EQ(PatchInfo::patchInfoWithHashString(1, 2, 3, 4, 5, 6, 0, kHash.substr(0, 38)),
              nullptr);
    EXPECT_EQ(PatchInfo::patchInfoWithHashString(1, 2, 3, 4, 5, 6, 0, kHash + "ab"), nullptr);
    auto info = PatchInfo::patchInfoWithHashString(1, 2, 3, 4, 5, 6, 0, kHash);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->hashString(), kHash);
}

TEST(PatchInfoTest, HashStringOfFixedBytes) {
    uint8_t zeros[20] = {};
    // Each byte becomes two lowercase hex digits, so 20 bytes of 0xAB read back as "ab" twenty
    // times.
    EXPECT_EQ(PatchInfo(0, 0, 0, 0, 0, 0, 0, zeros).hashString(), std::string(40, '0'));
    uint8_t abs[20];
    std::fill(std::begin(abs), std::end(abs), 0xAB);
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "ab";
    EXPECT_EQ(PatchInfo(0, 0, 0, 0, 0, 0, 0, abs).hashString(), expected);
}

TEST(PatchInfoTest, PatchLineFieldsAndIgnoredCTime) {
    auto link = PatchInfo::patchInfoWithHashString(1700000000, 1600000000, 12345, 5000000000LL, -1,
                                                   77, 0x8000, kHash);
    ASSERT_NE(link, nullptr);
    // The ctime passed as 12345 is not kept: cTime reads 0xFFFFFFFF and the line shows -1 in that
    // place. The last argument 0x8000 (32768) is written as 100000, its octal form.
    EXPECT_EQ(link->cTime(), 0xFFFFFFFFu);
    EXPECT_EQ(link->patchLine(), "1700000000:1600000000:-1:5000000000:-1:" + kHash + ":77:100000");

    // The first argument is the backup time. At 0 it shows as "0" in field 0, and the last field
    // is the octal 0.
    auto plain = PatchInfo::patchInfoWithHashString(0, 9, 0, 10, 0, 10, 0, kHash);
    EXPECT_EQ(fields(plain->patchLine()).back(), "0");
    EXPECT_EQ(fields(plain->patchLine())[0], "0");  // no backup time assigned yet
    plain->setBTime(42);
    EXPECT_EQ(fields(plain->patchLine())[0], "42");
}

TEST(PatchInfoTest, DeletionRecord) {
    auto deletion = PatchInfo::patchInfoForDeletion();
    ASSERT_NE(deletion, nullptr);
    EXPECT_TRUE(deletion->isDeletion());
    std::vector<std::string> f = fields(deletion->patchLine());
    // A deletion line has the same eight fields as any version, with both time fields set to its
    // backup time.
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[0], f[1]);
    EXPECT_EQ(f[0], std::to_string(deletion->bTime()));
    EXPECT_EQ(f[2], "-1");
    EXPECT_EQ(f[3], "-1");
    EXPECT_EQ(f[4], "0");
    EXPECT_EQ(f[5], "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(f[6], "0");
    EXPECT_EQ(f[7], "0");
}

// A deletion must come after the version it ends, whatever the local clock says.
TEST(PatchInfoTest, ADeletionIsStampedAfterTheFilesNewestVersion) {
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    struct Case {
        std::optional<uint32_t> after;
        uint32_t earliest, latest;
    };
    // A missing or past newest time gives a stamp from now up to a minute later. A future one of
    // now+100 gives exactly now+101. UINT32_MAX stays UINT32_MAX instead of wrapping to 0.
    const Case cases[] = {
        {std::nullopt, now, now + 60},
        {now - 100, now, now + 60},
        {now + 100, now + 101, now + 101},
        {UINT32_MAX, UINT32_MAX, UINT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after.value_or(0));
        auto deletion = PatchInfo::patchInfoForDeletion(c.after);
        EXPECT_GE(deletion->bTime(), c.earliest);
        EXPECT_LE(deletion->bTime(), c.latest);
        EXPECT_EQ(deletion->mTime(), deletion->bTime());
    }
}

TEST(PatchInfoTest, ClampedTime) {
    // Negative times become 0, and anything past 32 bits, such as 2^40, becomes 0xFFFFFFFF.
    EXPECT_EQ(PatchInfo::clampedTime(-5), 0u);
    EXPECT_EQ(PatchInfo::clampedTime(1234), 1234u);
    EXPECT_EQ(PatchInfo::clampedTime(int64_t{1} << 40), 0xFFFFFFFFu);
}

TEST(PatchInfoTest, PatchLineReadsBackAsTheSameVersion) {
    // The versions cover the largest 32-bit times, sizes above 32 bits, -1 fields, a mode with
    // 0x8000 set and a deletion, so every field kind must survive parsing.
    const std::vector<std::shared_ptr<PatchInfo>> versions = {
        PatchInfo::patchInfoWithHashString(0, 0, 0, 0, -1, 0, 0, kHash),
        PatchInfo::patchInfoWithHashString(4294967295u, 4294967295u, 0, 6000000000LL, 0,
                                           6000000001LL, 0x8000, kHash),
        PatchInfo::patchInfoWithHashString(1700000000, 1600000000, 0, 123, -1, 123, 0, kHash),
        PatchInfo::patchInfoForDeletion(),
    };
    for (const auto& version : versions) {
        std::vector<PatchInfo> read;
        ASSERT_TRUE(ManifestReader::parsePatchLine(version->patchLine(), read));
        ASSERT_EQ(read.size(), 1u);
        // The record is compared whole with operator==, and the patch line is printed for any
        // failure.
        EXPECT_EQ(read[0], *version) << version->patchLine();
    }
}

}  // namespace
}  // namespace tavi
