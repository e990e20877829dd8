/*
 * Tests the descriptor-based Reed–Solomon routines: rs_encode_file reads a stream from one
 * descriptor and appends each block's 12 fragments to 12 descriptors, and rs_decode_file reads
 * those files back, some passed as -1, and writes the rebuilt data to one descriptor. The fixture
 * owns a context and a temporary folder of fragment files. In a test, encodeThroughPipe runs
 * before decodeFiles, since decoding opens the files encoding created. Expected bytes come from
 * the in-memory test::encode, one block at a time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "erasure/ErasureTestSupport.h"
#include "erasure/reed_solomon.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::randomBytes;

class ReedSolomonFile : public testing::Test {
  protected:
    // Nine data and three parity fragments over 4608-byte blocks, so each full block gives 12
    // fragments of 4608 / 9 = 512 bytes.
    void SetUp() override { ctx_ = rs_init(9, 3, 4608); }
    void TearDown() override { rs_free(ctx_); }

    fs::path fragmentPath(int i) const { return folder_ / ("fragment" + std::to_string(i)); }

    // Opens the 12 fragment files; those in `missing` are passed as -1.
    std::vector<int> openFragments(int flags, uint32_t missing = 0) const {
        std::vector<int> fds;
        for (int i = 0; i < 12; i++) {
            // Bit i of missing stands for fragment i, so 0b101 passes -1 in slots 0 and 2; with
            // O_CREAT the files get mode 0600.
            fds.push_back(missing & (1u << i) ? -1 : open(fragmentPath(i).c_str(), flags, 0600));
        }
        return fds;
    }

    static void closeAll(const std::vector<int>& fds) {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }

    // Feeds data to rs_encode_file through a pipe, written in odd-sized pieces.
    int encodeThroughPipe(rs* ctx, const Bytes& data) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        // The writer needs its own thread: a pipe holds a bounded amount, and with no reader
        // draining it, write would block once the data outgrows it.
        std::thread writer([&] {
            // 4609 is one more than a block and the small pieces end reads mid-block, so the
            // encoder must gather whole blocks across several reads.
            const size_t pieces[] = {1, 7, 333, 4609, 13, 2048};
            size_t off = 0;
            for (int i = 0; off < data.size(); i++) {
                size_t n = std::min(pieces[i % 6], data.size() - off);
                EXPECT_EQ(write(p[1], data.data() + off, n), static_cast<ssize_t>(n));
                off += n;
            }
            // Closing the write end gives the reader end-of-file, which ends the stream for
            // rs_encode_file.
            close(p[1]);
        });
        std::vector<int> out = openFragments(O_WRONLY | O_CREAT | O_TRUNC);
        int result = rs_encode_file(ctx, p[0], out.data());
        // Joined before p[0] is closed, so the writer never writes into a pipe whose read end is
        // gone.
        writer.join();
        close(p[0]);
        closeAll(out);
        return result;
    }

    // Runs rs_decode_file over the fragment files; the output lands in `decoded`.
    int decodeFiles(rs* ctx, uint32_t missing, Bytes* decoded) {
        std::vector<int> in = openFragments(O_RDONLY, missing);
        fs::path outPath = folder_ / "decoded";
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int result = rs_decode_file(ctx, in.data(), out);
        close(out);
        closeAll(in);
        *decoded = readFile<Bytes>(outPath);
        return result;
    }

    TemporaryFolder folder_;
    rs* ctx_ = nullptr;
};

TEST_F(ReedSolomonFile, RoundTripThroughAPipe) {
    // Ten full blocks plus a 3920-byte tail, so the last block is short.
    Bytes data = randomBytes(10 * 4608 + 3920, 11);
    ASSERT_EQ(encodeThroughPipe(ctx_, data), 1);

    // Every block but the last was encoded whole, whatever the pipe delivered.
    std::vector<Bytes> expected(12);
    for (size_t off = 0; off < data.size(); off += 4608) {
        size_t n = std::min<size_t>(4608, data.size() - off);
        // Each slice is encoded alone, so a fragment file is the per-block fragments in order: 512
        // bytes for each full block, then 436 for the tail.
        test::Encoded e = test::encode(ctx_, Bytes(data.begin() + off, data.begin() + off + n));
        for (int i = 0; i < 12; i++) {
            expected[i].insert(expected[i].end(), e.fragments[i].begin(), e.fragments[i].end());
        }
    }
    for (int i = 0; i < 12; i++) EXPECT_EQ(readFile<Bytes>(fragmentPath(i)), expected[i]) << i;

    Bytes withPadding = data;
    // The tail's fragments are ceil(3920 / 9) = 436 bytes and nine of them make 3924, so decoding
    // yields the data plus four zero bytes.
    withPadding.resize(10 * 4608 + 9 * 436, 0);
    // No fragment lost; fragments 2, 5 and 11; the three parity fragments; data fragments 0 to 2.
    for (uint32_t missing : {0u, 0b100000100100u, 0b111000000000u, 0b000000000111u}) {
        Bytes decoded;
        EXPECT_EQ(decodeFiles(ctx_, missing, &decoded), 1) << missing;
        EXPECT_EQ(decoded, withPadding) << missing;
    }
}

TEST_F(ReedSolomonFile, TruncatedFragmentCountsAsMissingFromThenOn) {
    Bytes data = randomBytes(6 * 4608, 12);
    ASSERT_EQ(encodeThroughPipe(ctx_, data), 1);
    fs::resize_file(fragmentPath(4), 1000);  // ends inside the second block

    Bytes decoded;
    // Fragment 4 holds six 512-byte pieces, so at 1000 bytes it is whole for block one and cut in
    // block two; with 1 and 11 gone that is three missing, leaving nine.
    EXPECT_EQ(decodeFiles(ctx_, 0b100000000010u, &decoded), 1);
    EXPECT_EQ(decoded, data);

    // With three others missing, the block where it ends cannot be rebuilt.
    testing::internal::CaptureStderr();
    // Missing 1, 9 and 11 plus the cut fragment 4 leave eight from block two on, while block one
    // still had nine and was written before the failure.
    EXPECT_EQ(decodeFiles(ctx_, 0b101000000010u, &decoded), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Only 8 fragments -- need 9.  Sorry\n");
    EXPECT_EQ(decoded, Bytes(data.begin(), data.begin() + 4608)) << "only the first block";
}

TEST_F(ReedSolomonFile, EmptyInputWritesNothing) {
    ASSERT_EQ(encodeThroughPipe(ctx_, {}), 1);
    for (int i = 0; i < 12; i++) EXPECT_EQ(fs::file_size(fragmentPath(i)), 0u);
    Bytes decoded;
    // 0b111 drops fragments 0 to 2; nine empty files remain, so decoding succeeds with an empty
    // output.
    EXPECT_EQ(decodeFiles(ctx_, 0b111, &decoded), 1);
    EXPECT_TRUE(decoded.empty());

    // With fewer than nine inputs nothing can be decoded, not even "nothing".
    for (uint32_t missing : {0b1111u, 0xFFFu}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(decodeFiles(ctx_, missing, &decoded), 0) << missing;
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Only ", 0), 0u);
    }
}

TEST_F(ReedSolomonFile, BlockSizeNotAMultipleOfK) {
    // 100-byte blocks make 12-byte fragments holding 8 bytes of padding each.
    rs* ctx = rs_init(9, 3, 100);
    Bytes data = randomBytes(1050, 13);
    ASSERT_EQ(encodeThroughPipe(ctx, data), 1);
    // 1050 bytes are ten 100-byte blocks of 12-byte fragments plus a 50-byte tail with ceil(50 /
    // 9) = 6-byte fragments: 126 bytes per file.
    EXPECT_EQ(fs::file_size(fragmentPath(0)), 10 * 12 + 6u);
    Bytes decoded;
    EXPECT_EQ(decodeFiles(ctx, 0b1000001001u, &decoded), 1);
    Bytes expected = data;
    expected.resize(1000 + 54, 0);  // only the last block keeps its padding
    EXPECT_EQ(decoded, expected);
    rs_free(ctx);
}

TEST_F(ReedSolomonFile, ReportsReadAndWriteErrors) {
    std::vector<int> out = openFragments(O_WRONLY | O_CREAT | O_TRUNC);
    testing::internal::CaptureStderr();
    // A descriptor of -1 makes the first read fail.
    EXPECT_EQ(rs_encode_file(ctx_, -1, out.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("read error", 0), 0u);
    closeAll(out);

    int in = open("/dev/zero", O_RDONLY);
    std::vector<int> readOnly = openFragments(O_RDONLY);
    testing::internal::CaptureStderr();
    // /dev/zero never ends, so reading goes on until a write to a fragment opened read-only fails.
    EXPECT_EQ(rs_encode_file(ctx_, in, readOnly.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("write error", 0), 0u);
    closeAll(readOnly);
    close(in);

    // A fragment that cannot be read fails the decode; so does an output that cannot be written.
    ASSERT_EQ(encodeThroughPipe(ctx_, randomBytes(5000, 14)), 1);
    std::vector<int> frags = openFragments(O_RDONLY);
    int directory = open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY);
    // A directory descriptor in slot 5 fails on read; the swap leaves that fragment's descriptor
    // in directory, so both are closed below.
    std::swap(frags[5], directory);
    int devNull = open("/dev/null", O_WRONLY);
    EXPECT_EQ(rs_decode_file(ctx_, frags.data(), devNull), 0);
    close(devNull);
    closeAll(frags);
    close(directory);

    frags = openFragments(O_RDONLY);
    // The output is opened read-only, so writing decoded data fails.
    int notWritable = open(fragmentPath(0).c_str(), O_RDONLY);
    EXPECT_EQ(rs_decode_file(ctx_, frags.data(), notWritable), 0);
    close(notWritable);
    closeAll(frags);

    // A zero block size: encode reports a message and decode fails, here with every fragment
    // passed as -1.
    rs* noBlocks = rs_init(9, 3, 0);
    std::vector<int> none(12, -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rs_encode_file(noBlocks, 0, none.data()), 0);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(rs_decode_file(noBlocks, none.data(), 1), 0);
    rs_free(noBlocks);
}

}  // namespace
}  // namespace tavi
