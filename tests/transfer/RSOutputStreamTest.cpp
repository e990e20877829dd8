/*
 * Checks the writer that spreads a byte stream over kFragments fragment files, named base.0
 * upward, so that any nine of them rebuild it. Each block of kBlockSize bytes becomes nine data
 * slices plus parity slices, one slice per file. The tests read the files back to check their
 * sizes and layout, each file's SHA-1 against fragHashes, and the whole stream's Sha0 hash against
 * hash. Digests appear only after a successful close; a writer whose files could not be made or
 * written keeps both empty and fails close.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "erasure/reed_solomon.h"
#include "support/TestFiles.h"
#include "transfer/Encrypter.h"
#include "transfer/QVRBlowfishFilterOutputStream.h"
#include "transfer/QVRRSOutputStream.h"
#include "transfer/Sha0.h"
#include "transfer/StreamTestSupport.h"

namespace tavi {
namespace {

using test::patternBytes;

constexpr int kFragments = QVRRSOutputStream::kFragments;

// Hex SHA-1 of data, put into a Sha0::Digest only so that Sha0::hex formats it the way fragHashes
// does.
std::string sha1Hex(const Bytes& data) {
    Sha0::Digest digest{};
    EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha1(), nullptr);
    return Sha0::hex(digest);
}

std::vector<Bytes> readFragments(const std::string& base) {
    std::vector<Bytes> fragments;
    for (int i = 0; i < kFragments; ++i)
        fragments.push_back(readFile<Bytes>(base + "." + std::to_string(i)));
    return fragments;
}

// Writes data in pieces of at most `piece` bytes and closes.
void writeInPieces(QVRRSOutputStream& writer, const Bytes& data, size_t piece) {
    for (size_t at = 0; at < data.size(); at += piece) {
        size_t n = std::min(piece, data.size() - at);
        ASSERT_EQ(writer.writeBytes(data.data() + at, n).lastWrite(), n);
    }
}

// Rebuilds the written bytes block by block from the fragments that are not
// dropped, as the server does.
Bytes rebuild(const std::vector<Bytes>& fragments, const std::vector<bool>& dropped,
              uint64_t total) {
    rs* codec = QVRRSOutputStream::getCachedRS();
    Bytes out;
    size_t offset = 0;
    // The slices of successive blocks lie back to back in each file, so offset moves on by one
    // slice per block; only the last block can be shorter than kBlockSize.
    while (out.size() < total) {
        uint64_t blockLength =
            std::min<uint64_t>(QVRRSOutputStream::kBlockSize, total - out.size());
        // Slice length rounded up: a full block of 4608 bytes gives 512 per file, a last block of
        // 784 bytes gives (784 + 8) / 9 = 88.
        int fragsize = static_cast<int>((blockLength + 8) / 9);
        unsigned char* pieces[kFragments];
        for (int i = 0; i < kFragments; ++i) {
            // A null entry tells rs_decode that the fragment is missing; the others point at this
            // block's slice in each file.
            pieces[i] = dropped[i] ? nullptr : const_cast<uint8_t*>(fragments[i].data() + offset);
        }
        int outlen = 0;
        unsigned char* block = rs_decode(codec, pieces, fragsize, &outlen);
        if (block == nullptr) return {};
        // The decoded buffer can end in zero padding up to nine whole slices, so only blockLength
        // bytes are kept before the buffer is freed.
        out.insert(out.end(), block, block + blockLength);
        std::free(block);
        offset += static_cast<size_t>(fragsize);
    }
    return out;
}

class RSOutputStreamTest : public ::testing::Test {
  protected:
    ScopedTaviRoot root;
    std::string base = root / "upload";
};

TEST_F(RSOutputStreamTest, FileSizesAndDigestsForAnyPieceSize) {
    struct Case {
        size_t length;
        size_t fileSize;  // 512 per full block + ceil(rest / 9)
    };
    // The last length spans whole 64-block chunks, which are written in the
    // background: 130 full blocks and 784 bytes.
    const Case cases[] = {{0, 0}, {8, 1}, {9216, 1024}, {10000, 1112}, {599824, 66648}};
    // Each writer needs its own base name, since a fragment file already standing at a name fails
    // a new writer.
    int run = 0;
    for (const Case& c : cases) {
        Bytes data = patternBytes(c.length);
        // One piece size is smaller than a block and one spans many blocks, so the file contents
        // must not depend on how the caller cuts its writes.
        for (size_t piece : {size_t{1000}, size_t{100000}}) {
            std::string name = base + std::to_string(run++);
            QVRRSOutputStream writer(name);
            writeInPieces(writer, data, piece);
            EXPECT_EQ(writer.length(), c.length);
            EXPECT_TRUE(writer.hash().empty()) << "no digest before close";
            ASSERT_TRUE(writer.close());
            EXPECT_EQ(writer.streamError(), QVRStreamEnd);

            std::vector<Bytes> fragments = readFragments(name);
            ASSERT_EQ(writer.fragHashes().size(), size_t{kFragments});
            for (int i = 0; i < kFragments; ++i) {
                // For example, 10000 bytes are two full blocks and 784 bytes more: 2 * 512 + 88 =
                // 1112 bytes in each file.
                EXPECT_EQ(fragments[i].size(), c.fileSize) << c.length << " file " << i;
                EXPECT_EQ(writer.fragHashes()[i], sha1Hex(fragments[i])) << c.length;
            }
            EXPECT_EQ(writer.hash(), Sha0::hex(Sha0::digest(data.data(), data.size())));
        }
        // What the sent counter's total counts for the upload: every byte sent, no more.
        EXPECT_EQ(QVRRSOutputStream::fragmentBytesForLength(c.length), kFragments * c.fileSize)
            << c.length;
    }
}

TEST_F(RSOutputStreamTest, DataFilesHoldSlicesOfEachBlock) {
    // Eight bytes make one block with ceil(8 / 9) = 1 byte per slice, so files 0 to 7 take one
    // data byte each and file 8 takes the padding.
    Bytes data = patternBytes(8);
    QVRRSOutputStream small(base + "-small");
    writeInPieces(small, data, 8);
    ASSERT_TRUE(small.close());
    std::vector<Bytes> fragments = readFragments(base + "-small");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(fragments[i], Bytes{data[i]});
    EXPECT_EQ(fragments[8], Bytes{0}) << "zero padding";

    // File 1 holds bytes 512..1023 of every block, not a contiguous ninth.
    data = patternBytes(2 * QVRRSOutputStream::kBlockSize);
    QVRRSOutputStream two(base + "-two");
    writeInPieces(two, data, data.size());
    ASSERT_TRUE(two.close());
    // The second block starts at 4608, so file 1 holds bytes 512 to 1023 of each block, 1024 bytes
    // in all.
    Bytes expected(data.begin() + 512, data.begin() + 1024);
    expected.insert(expected.end(), data.begin() + 4608 + 512, data.begin() + 4608 + 1024);
    EXPECT_EQ(readFile<Bytes>(base + "-two.1"), expected);
}

TEST_F(RSOutputStreamTest, AnyNineFragmentsGiveBackTheEncryptedFile) {
    const Bytes key = patternBytes(56);
    Bytes plain = patternBytes(10000);
    // Shared, so that the writer's length and status can still be read after the encrypting chain
    // around it is closed and gone.
    auto writer = std::make_shared<QVRRSOutputStream>(base);
    {
        QVRBlowfishFilterOutputStream chain(writer, key);
        chain.writeBytes(plain.data(), plain.size());
        ASSERT_TRUE(chain.close());
    }
    ASSERT_EQ(writer->streamError(), QVRStreamEnd);
    std::vector<Bytes> fragments = readFragments(base);

    Encrypter encrypter(key);
    int combinations = 0;
    // Every set of three distinct dropped fragments out of twelve: 12 * 11 * 10 / 6 = 220 sets,
    // each rebuilt from the nine left.
    for (int a = 0; a < kFragments; ++a) {
        for (int b = a + 1; b < kFragments; ++b) {
            for (int c = b + 1; c < kFragments; ++c) {
                std::vector<bool> dropped(kFragments, false);
                dropped[a] = dropped[b] = dropped[c] = true;
                // The writer's length is the count of encrypted bytes it received, which need not
                // equal the 10000 plain bytes.
                Bytes cipher = rebuild(fragments, dropped, writer->length());
                ASSERT_EQ(encrypter.encryptData(cipher, true, true), plain)
                    << "dropped " << a << "," << b << "," << c;
                ++combinations;
            }
        }
    }
    EXPECT_EQ(combinations, 220);
}

TEST_F(RSOutputStreamTest, FragmentFilesThatCannotBeCreatedFailTheWriter) {
    // A file already standing at a fragment's name is never reused.
    std::ofstream(base + ".3") << "stale data";
    // One name fails because base.3 already exists, the other because its folder does not; both
    // must fail at construction.
    for (const std::string& name : {base, root / "missing/upload"}) {
        QVRRSOutputStream writer(name);
        EXPECT_EQ(writer.streamError(), QVRStreamWriteError) << name;
        Bytes data = patternBytes(100);
        EXPECT_EQ(writer.writeBytes(data.data(), data.size()).lastWrite(), 0u);
        EXPECT_FALSE(writer.close());
        EXPECT_TRUE(writer.hash().empty());
        EXPECT_TRUE(writer.fragHashes().empty());
    }
    // The stale file still holds its ten bytes: the failing writer neither truncated nor replaced
    // it.
    EXPECT_EQ(readFile<Bytes>(base + ".3"),
              (Bytes{'s', 't', 'a', 'l', 'e', ' ', 'd', 'a', 't', 'a'}));
}

TEST_F(RSOutputStreamTest, SecondCloseChangesNothing) {
    Bytes data = patternBytes(5000);
    QVRRSOutputStream writer(base);
    writeInPieces(writer, data, data.size());
    ASSERT_TRUE(writer.close());
    std::string hash = writer.hash();
    std::vector<std::string> fragHashes = writer.fragHashes();
    EXPECT_TRUE(writer.close());
    EXPECT_EQ(writer.hash(), hash);
    EXPECT_EQ(writer.fragHashes(), fragHashes);
    // 5000 bytes are one full block and 392 more: 512 + ceil(392 / 9) = 512 + 44 bytes per file,
    // unchanged by the second close.
    EXPECT_EQ(readFile<Bytes>(base + ".0").size(), 512u + 44u);
}

// A file that cannot take its fragments must fail the close rather than
// yield digests of incomplete fragment files.
TEST_F(RSOutputStreamTest, CloseReportsALastBlockThatCouldNotBeWritten) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
    // test process.
    auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 1000 bytes is below the 1112 each fragment file needs for 10000 input bytes, so both writers
    // must run into the limit.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    // The short input is written at close, the long one in the background.
    std::vector<bool> closed;
    std::vector<std::unique_ptr<QVRRSOutputStream>> writers;
    for (size_t size : {10000, 1000000}) {
        Bytes data = patternBytes(size);
        writers.push_back(std::make_unique<QVRRSOutputStream>(base + std::to_string(size)));
        writers.back()->writeBytes(data.data(), data.size());
        closed.push_back(writers.back()->close());
    }

    // Limit and handler are put back before any expectation is checked.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(closed, (std::vector<bool>{false, false}));
    for (const auto& writer : writers) {
        EXPECT_EQ(writer->streamError(), QVRStreamWriteError);
        EXPECT_TRUE(writer->hash().empty());
        EXPECT_TRUE(writer->fragHashes().empty());
    }
}

}  // namespace
}  // namespace tavi
