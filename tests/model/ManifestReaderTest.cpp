/*
 * Feeds manifest text to Manifest::manifestWithString and single patch lines to
 * ManifestReader::parsePatchLine, then checks the versions, user pairs and warnings that result.
 * readManifest captures standard error around each parse, so a test can require a given warning
 * or, where none is expected, an empty log. The cases cover the accepted patch-line field counts
 * and number bases, and bad lines dropped while the rest of the record is still read. They also
 * cover section and record structure, including cut-off and blank lines, version order with
 * escaped names, and bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/StringAdditions.h"
#include "model/Manifest.h"
#include "model/ManifestReader.h"

namespace tavi {
namespace {

const std::string kHash = "00112233445566778899aabbccddeeff01234567";
const std::string kOtherHash = "ffeeddccbbaa99887766554433221100fedcba98";

struct Read {
    std::unique_ptr<Manifest> manifest;
    std::string log;
};

// The parse runs between the two capture calls, so every line it logs lands in log.
Read readManifest(const std::string& text) {
    testing::internal::CaptureStderr();
    Read result{Manifest::manifestWithString(text), ""};
    result.log = testing::internal::GetCapturedStderr();
    return result;
}

const Manifest::VersionList& versionsOf(const Manifest& manifest, const std::string& name) {
    // A static empty list lets a missing name still yield a reference that stays valid after
    // return, so tests can check the size without a separate lookup.
    static const Manifest::VersionList none;
    auto found = manifest.files().find(name);
    return found == manifest.files().end() ? none : found->second;
}

struct LineFormCase {
    std::string line;
    uint32_t btime, mtime;
    int64_t fileSize, compressedSize, patchSize;
    uint32_t attributes;
};

TEST(ManifestReaderTest, FourLineForms) {
    // Eight fields carry btime, an unused ctime, mtime, file size, compressed size, hash, patch
    // size and attributes. Seven drop btime. Six drop ctime and attributes. Five drop btime as
    // well. Attributes read as octal, so 100000 gives 0x8000.
    const LineFormCase cases[] = {
        {"0:1600000000:-1:5000000000:-1:" + kHash + ":77:100000", 0, 1600000000, 5000000000LL, -1,
         77, 0x8000},
        {"1600000000:-1:5000000000:-1:" + kHash + ":77:100000", 0, 1600000000, 5000000000LL, -1, 77,
         0x8000},
        // Six fields: the third is the file size, not ctime.
        {"1700000000:1600000000:300:0:" + kHash + ":12", 1700000000, 1600000000, 300, 0, 12, 0},
        {"1600000000:-1:0:" + kHash + ":0", 0, 1600000000, -1, 0, 0, 0},
        // Times follow the C base rules: 010 is octal, 0x10 hexadecimal.
        {"010:0x10:7:12:0:" + kHash + ":5:0", 8, 16, 12, 0, 5, 0},
        // Sizes are decimal only, with leading spaces and a sign.
        {"1:2:3: 010:+7:" + kHash + ":12abc:644", 1, 2, 10, 7, 12, 0644},
    };
    for (const LineFormCase& c : cases) {
        std::vector<PatchInfo> versions;
        // The vector is fresh for each case, so exactly one version must come out of the line.
        ASSERT_TRUE(ManifestReader::parsePatchLine(c.line, versions)) << c.line;
        ASSERT_EQ(versions.size(), 1u);
        const PatchInfo& v = versions[0];
        EXPECT_EQ(v.bTime(), c.btime) << c.line;
        EXPECT_EQ(v.mTime(), c.mtime) << c.line;
        // No form stores a ctime, so each case expects the all-ones value.
        EXPECT_EQ(v.cTime(), 0xFFFFFFFFu) << c.line;
        EXPECT_EQ(v.fileSize(), c.fileSize) << c.line;
        EXPECT_EQ(v.compressedSize(), c.compressedSize) << c.line;
        EXPECT_EQ(v.patchSize(), c.patchSize) << c.line;
        EXPECT_EQ(v.attributes(), c.attributes) << c.line;
        EXPECT_EQ(v.hashString(), kHash) << c.line;
    }
}

TEST(ManifestReaderTest, BadPatchLinesAreDroppedAndTheRecordGoesOn) {
    // Three of /a's lines are each dropped with a warning: the one with four fields, the one with
    // nine, and the one whose hash is two characters short. Only the six-field line, btime 1, is
    // kept.
    Read r = readManifest("FILES\n/a\n1:2:3:4\n1:2:3:4:5:6:7:8:9\n1:2:3:4:" + kHash.substr(2) +
                          ":6\n1:2:3:4:" + kHash + ":6\nend\n\n/b\nend\nx\n");
    ASSERT_NE(r.manifest, nullptr);
    ASSERT_EQ(versionsOf(*r.manifest, "/a").size(), 1u);
    EXPECT_EQ(versionsOf(*r.manifest, "/a")[0]->bTime(), 1u);
    // A record whose lines were all dropped keeps its name alone.
    EXPECT_EQ(r.manifest->files().count("/b"), 1u);
    EXPECT_TRUE(versionsOf(*r.manifest, "/b").empty());
    EXPECT_NE(r.log.find("Skipping invalid patchline: 1:2:3:4\n"), std::string::npos);
    EXPECT_NE(r.log.find("Skipping invalid patchline: 1:2:3:4:5:6:7:8:9"), std::string::npos);
    EXPECT_NE(r.log.find("Skipping patchline with incorrect hash length (should be 20 bytes)"),
              std::string::npos);
}

TEST(ManifestReaderTest, Structure) {
    const std::string v1 = "100:90:-1:10:-1:" + kHash + ":10:0";
    const std::string v2 = "200:190:-1:-1:0:" + kOtherHash + ":0:0";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> names;
        std::map<std::string, std::string> user;
        const char* warning;  // nullptr: nothing logged
    };
    const Case cases[] = {
        {"empty text", "", {}, {}, nullptr},
        {"missing final newline", "USER\nk|v", {}, {{"k", "v"}}, nullptr},
        {"both sections, USER first",
         "USER\n_hash|abc\n\nFILES\n/a\n" + v1 + "\n" + v2 + "\nend\n\n\n",
         {"/a"},
         {{"_hash", "abc"}},
         nullptr},
        {"unknown section: following lines are section names until FILES",
         "NOTES\nmore\nFILES\n/a\n" + v1 + "\nend\n\n",
         {"/a"},
         {},
         nullptr},
        {"empty line among unknown section names stops reading",
         "NOTES\n\nFILES\n/a\n" + v1 + "\nend\n\n",
         {},
         {},
         "Failed to read section name from manifest"},
        {"record cut off after a patch line",
         "FILES\n/a\n" + v1,
         {"/a"},
         {},
         "Failed to read patchline from manifest"},
        {"empty line where a patch line is expected ends the record",
         "FILES\n/a\n" + v1 + "\n\n/skipped\n/b\n" + v1 + "\nend\nx\n",
         {"/a", "/b"},
         {},
         "Failed to read patchline from manifest"},
        {"the line after an end line is never examined",
         "FILES\n/a\n" + v1 + "\nend\n/looks-like-a-name\n/b\nend\n\n",
         {"/a", "/b"},
         {},
         nullptr},
        {"USER lines with 0, 1 and 2 bars",
         "USER\nnobar\nk1|v1\nk2|v|2\nk3|\n",
         {},
         {{"k1", "v1"}, {"k2", "v|2"}, {"k3", ""}},
         "Skipping bad line in USER section: nobar"},
        {"carriage returns are part of the line", "USER\nk|v\r\n", {}, {{"k", "v\r"}}, nullptr},
    };
    for (const Case& c : cases) {
        Read r = readManifest(c.text);
        ASSERT_NE(r.manifest, nullptr) << c.what;
        std::vector<std::string> names;
        // files() yields names in sorted order, which each expected list follows.
        for (const auto& [name, versions] : r.manifest->files()) names.push_back(name);
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(r.manifest->user(), c.user) << c.what;
        // Only the expected warning's presence is checked, since other lines may log too. A case
        // with no warning needs a log that is wholly empty.
        if (c.warning) {
            EXPECT_NE(r.log.find(c.warning), std::string::npos) << c.what << ": " << r.log;
        } else {
            EXPECT_EQ(r.log, "") << c.what;
        }
    }
}

TEST(ManifestReaderTest, VersionsKeepTheirOrderAndNamesAreUnescaped) {
    // The escaped newline must be decoded, so the record is found under a name holding a real
    // newline.
    const std::string escaped = "/a" + std::string(QVREscapedNewline) + "b";
    Read r = readManifest("FILES\n" + escaped + "\n100:90:-1:10:-1:" + kHash +
                          ":10:0\n200:190:-1:-1:0:" + kHash + ":0:0\nend\n\n");
    const Manifest::VersionList& versions = versionsOf(*r.manifest, "/a\nb");
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0]->bTime(), 100u);
    EXPECT_TRUE(versions[1]->isDeletion());
    // Size and modified time come from the later, deleting version: -1 and 190, not 10 and 90.
    EXPECT_EQ(r.manifest->fileSize("/a\nb"), -1);
    EXPECT_EQ(r.manifest->modifiedTime("/a\nb"), 190u);
}

// Bytes that are not UTF-8 (names an earlier version sent as they were) never refuse the
// manifest: such a name keeps its bytes, an encoded one is decoded, and a patch or user line
// that holds them is a bad line like any other.
TEST(ManifestReaderTest, NamesThatAreNotUTF8KeepTheirBytesAndTheRestIsRead) {
    const std::string version = "1:2:-1:4:-1:" + kHash + ":4:0\n";
    // /caf ends in a lone lead byte and keeps it. The percent-encoded name is decoded and its
    // extra leading slashes are dropped. /bad loses only its line with a one-byte hash. The USER
    // line without a bar is skipped, while _hash keeps its raw byte.
    Read r = readManifest("FILES\n/caf\xC3\n" + version + "end\n\n///d/%FF%FE.txt\n" + version +
                          "end\n\n/bad\n1:2:-1:4:-1:\xFF:4:0\n" + version + "end\n\n/ok.txt\n" +
                          version + "end\n\n\nUSER\n_hash|\xFF\nk\xFE\n\n");
    ASSERT_NE(r.manifest, nullptr);
    std::vector<std::string> names;
    for (const auto& [name, versions] : r.manifest->files()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"/bad", "/caf\xC3", "/d/\xFF\xFE.txt", "/ok.txt"}));
    EXPECT_EQ(versionsOf(*r.manifest, "/bad").size(), 1u);
    EXPECT_EQ(r.manifest->fileSize("/d/\xFF\xFE.txt"), 4);
    EXPECT_EQ(r.manifest->user(), (Manifest::UserMap{{"_hash", "\xFF"}}));
    EXPECT_NE(r.log.find("Skipping patchline with incorrect hash length"), std::string::npos);
    EXPECT_NE(r.log.find("Skipping bad line in USER section"), std::string::npos);
}

}  // namespace
}  // namespace tavi
