/*
 * Tests RDiffSignature: comparing a digest table with a baseline's, the archived binary form and
 * its refusal of malformed data, and signature files on disk, covering naming, permissions,
 * refusing links and files not trusted, and removing temporary files a save left behind. Tables
 * are made of 20-byte digests whose bytes are all seed + i, so two tables agree exactly at the
 * blocks where seed + i matches. The file tests work under the fixture's root, which they also use
 * as a folder path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/TestFiles.h"
#include "transfer/RDiffSignature.h"
#include "transfer/StreamTestSupport.h"

namespace tavi {
namespace {

// The block size every signature here gets unless a test passes another one; 262144 bytes is 256
// KiB.
constexpr uint32_t kBlock = 262144;

// A table of `count` digests; digest i is filled with the byte seed + i.
std::shared_ptr<Bytes> table(uint32_t count, uint8_t seed = 0) {
    auto hashes = std::make_shared<Bytes>();
    // seed + i wraps at 256 as a uint8_t, so long tables repeat digests; tables with the same seed
    // still agree block for block.
    for (uint32_t i = 0; i < count; ++i) hashes->insert(hashes->end(), 20, uint8_t(seed + i));
    return hashes;
}

RDiffSignature signature(std::shared_ptr<Bytes> hashes, uint32_t blockSize = kBlock) {
    // All signatures share one file path, so the file tests save and load the same signature file.
    RDiffSignature s("/home/u/big.img", blockSize);
    s.setHashes(std::move(hashes));
    return s;
}

// Also checks that each reported block is a whole kBlock long and marked kChanged, so cases only
// need to list offsets.
std::vector<uint64_t> locations(const std::vector<RDiffChangedBlock>& blocks) {
    std::vector<uint64_t> result;
    for (const RDiffChangedBlock& block : blocks) {
        EXPECT_EQ(block.length, kBlock);
        EXPECT_EQ(block.type, RDiffChangedBlock::kChanged);
        result.push_back(block.location);
    }
    return result;
}

TEST(RDiffSignatureTest, ChangedBlocksAgainstTheBaseline) {
    auto shrunk = table(2);
    (*shrunk)[20] ^= 1;  // block 1 differs
    struct Case {
        std::shared_ptr<Bytes> current;
        std::shared_ptr<Bytes> baseline;
        std::vector<uint64_t> changed;
    };
    // A longer current table reports its extra blocks; a shorter one reports only changes within
    // its own length and ignores the baseline's extra blocks; an empty current table reports
    // nothing.
    const Case cases[] = {
        {table(4), table(4), {}},
        {table(5), table(3), {3 * uint64_t{kBlock}, 4 * uint64_t{kBlock}}},
        {shrunk, table(4), {kBlock}},
        {table(3), table(3, 7), {0, kBlock, 2 * uint64_t{kBlock}}},
        {table(0), table(2), {}},
        // 64-bit offsets: block 16384 starts at 4 GiB.
        {table(16385), table(16384), {uint64_t{1} << 32}},
    };
    for (const Case& c : cases) {
        auto blocks =
            signature(c.current).changedBlocksFromBaselineSignature(signature(c.baseline));
        ASSERT_TRUE(blocks.has_value());
        EXPECT_EQ(locations(*blocks), c.changed);
    }
    // Tables with different block sizes cannot be compared, so no answer at all is given, not an
    // empty list.
    EXPECT_FALSE(signature(table(3))
                     .changedBlocksFromBaselineSignature(signature(table(3), 131072))
                     .has_value());
}

TEST(RDiffSignatureTest, ArchiveRoundTripAndMalformedData) {
    RDiffSignature original = signature(table(3, 9));
    original.setBackupTime(1700000000);
    // 4000000000 is beyond the signed 32-bit range and a patch size of -1 is negative; both must
    // come back unchanged.
    original.setMTime(4000000000u);
    original.setFileSize(786432);
    original.setPatchSize(-1);
    Bytes hash = test::patternBytes(20);
    original.setPatchHash(hash.data());
    Bytes archive = original.archivedData();

    auto copy = RDiffSignature::signatureFromArchivedData(archive);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->archivedData(), archive);
    EXPECT_EQ(copy->filePath(), "/home/u/big.img");
    EXPECT_EQ(copy->blockSize(), kBlock);
    EXPECT_EQ(copy->backupTime(), 1700000000u);
    EXPECT_EQ(copy->mTime(), 4000000000u);
    EXPECT_EQ(copy->fileSize(), 786432);
    EXPECT_EQ(copy->patchSize(), -1);
    EXPECT_EQ(Bytes(copy->patchHash().begin(), copy->patchHash().end()), hash);
    EXPECT_EQ(*copy->hashes(), *table(3, 9));

    // Every strict prefix, the empty one included, is refused rather than read as a shorter
    // signature.
    for (size_t length = 0; length < archive.size(); ++length) {
        Bytes truncated(archive.begin(), archive.begin() + static_cast<long>(length));
        EXPECT_EQ(RDiffSignature::signatureFromArchivedData(truncated), nullptr) << length;
    }
    Bytes longer = archive;
    longer.push_back(0);
    EXPECT_EQ(RDiffSignature::signatureFromArchivedData(longer), nullptr);
    Bytes foreign = archive;
    foreign[0] = 'X';
    EXPECT_EQ(RDiffSignature::signatureFromArchivedData(foreign), nullptr);
    // A huge path length must not be believed.
    Bytes pathLength = archive;
    // The test treats bytes 12 to 15 as the path length; all ones there must be refused instead of
    // trusted.
    std::memset(pathLength.data() + 12, 0xff, 4);
    EXPECT_EQ(RDiffSignature::signatureFromArchivedData(pathLength), nullptr);

    // The format version follows the 8-byte magic.
    Bytes newer = archive;
    // A newer format version is still accepted but read as an empty signature: no block size, no
    // hashes, no path.
    newer[8] = 2;
    auto empty = RDiffSignature::signatureFromArchivedData(newer);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->blockSize(), 0u);
    EXPECT_EQ(empty->numHashes(), 0u);
    EXPECT_EQ(empty->filePath(), "");
}

class RDiffSignatureFileTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so root exists before saved and path are built, and
    // path is derived from saved.
    ScopedTaviRoot root;
    RDiffSignature saved = signature(table(4, 1));
    std::string path = RDiffSignature::pathToSignatureForFile(saved.filePath());
};

TEST_F(RDiffSignatureFileTest, NamedByTheSha1OfThePath) {
    std::string name = RDiffSignature::pathToSignatureForFile("/Users/a/b.txt");
    ASSERT_GT(name.size(), 41u);
    // Only the tail is fixed: a slash and 40 hex digits derived from the path, whatever folder the
    // root puts in front.
    EXPECT_EQ(name.substr(name.size() - 41), "/bbea05dccadfa22f4ba4f3890f06daa7d454e361");
}

TEST_F(RDiffSignatureFileTest, SaveLoadAndRemove) {
    // With the mask at zero the modes checked below come from save itself; the old mask is
    // restored before any assertion can stop the test.
    mode_t previousMask = umask(0);
    bool ok = saved.save();
    umask(previousMask);
    ASSERT_TRUE(ok);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    auto loaded = RDiffSignature::signatureForFile(saved.filePath());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->archivedData(), saved.archivedData());

    // Same file path, so this save replaces the earlier file and the load now sees one hash.
    RDiffSignature replacement = signature(table(1));
    ASSERT_TRUE(replacement.save());
    EXPECT_EQ(RDiffSignature::signatureForFile(saved.filePath())->numHashes(), 1u);

    saved.remove();
    EXPECT_EQ(RDiffSignature::signatureForFile(saved.filePath()), nullptr);
    // Removing again, with no file left, must not fail.
    saved.remove();  // a missing file is not an error
}

TEST_F(RDiffSignatureFileTest, SaveReplacesAPlantedLinkWithoutFollowingIt) {
    std::string target = root / "victim";
    std::ofstream(target) << "keep";
    // A link planted where the signature file goes, pointing outside the folder.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(RDiffSignature::signatureForFile(saved.filePath()), nullptr) << "links are not read";
    // save must replace the link itself rather than write through it, so the target keeps its
    // text.
    ASSERT_TRUE(saved.save());
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_NE(RDiffSignature::signatureForFile(saved.filePath()), nullptr);
}

TEST_F(RDiffSignatureFileTest, UntrustedFilesAreIgnored) {
    ASSERT_TRUE(saved.save());
    // Group-writable (0620) and world-writable (0602) files are ignored on load.
    for (mode_t mode : {0620, 0602}) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        EXPECT_EQ(RDiffSignature::signatureForFile(saved.filePath()), nullptr) << mode;
    }
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);

    Bytes archive = saved.archivedData();
    // One byte short makes the file unreadable as an archive, so loading yields nothing.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(archive.size() - 1)), 0);
    EXPECT_EQ(RDiffSignature::signatureForFile(saved.filePath()), nullptr) << "truncated";

    ASSERT_TRUE(saved.save());
    // Giving the file to another user needs privileges; without them the foreign-owner check is
    // skipped.
    if (chown(path.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
        GTEST_SKIP() << "giving a file away needs privileges";
    }
    EXPECT_EQ(RDiffSignature::signatureForFile(saved.filePath()), nullptr) << "foreign owner";
}

// What a save killed between its temporary file and the rename leaves; nothing else in the
// folder goes, and nothing is reached through a link.
TEST_F(RDiffSignatureFileTest, LeftoverTemporaryFilesAreRemovedAndNothingElse) {
    ASSERT_TRUE(saved.save());
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string outside = root / "outside.Ab3xZ9";
    writeFile(outside, "keep");
    enum Kind { kFile, kLink, kFolder };
    struct Entry {
        std::string name;
        Kind kind;
        bool removed;
    };
    // Only regular files named the signature name, a dot and exactly six letters or digits go;
    // five or seven characters, a dash, another base name, a link or a folder of the same shape
    // all stay.
    const std::vector<Entry> entries = {
        {name + ".Ab3xZ9", kFile, true},
        {name + ".000000", kFile, true},
        {name + ".Ab3xZ", kFile, false},
        {name + ".Ab3xZ90", kFile, false},
        {name + ".Ab3-Z9", kFile, false},
        {name.substr(1) + "A.Ab3xZ9", kFile, false},
        {"notes.txt", kFile, false},
        {name + ".Lnk123", kLink, false},
        {name + ".Dir123", kFolder, false},
    };
    for (const Entry& entry : entries) {
        std::string at = folder + "/" + entry.name;
        if (entry.kind == kFile) {
            writeFile(at, "partial");
        } else if (entry.kind == kLink) {
            ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
        }
    }

    RDiffSignature::removeLeftoverTemporaryFiles();

    for (const Entry& entry : entries) {
        struct stat info;
        bool present = lstat((folder + "/" + entry.name).c_str(), &info) == 0;
        EXPECT_EQ(present, !entry.removed) << entry.name;
    }
    // The link's target outside the folder must be untouched.
    EXPECT_EQ(readFile(outside), "keep");
    // The saved signature itself must survive the cleanup.
    EXPECT_NE(RDiffSignature::signatureForFile(saved.filePath()), nullptr);
}

}  // namespace
}  // namespace tavi
