/*
 * Tests the Blowfish output filter, which gathers plain bytes into 8-byte blocks, enciphers them
 * and hands them to a parent stream in runs of up to 4096 bytes, adding padding on close. Each
 * test writes through the filter into a RecordingOutputStream, then checks the parent's write
 * sizes, close count and collected data. The collected data must equal Encrypter's one-shot padded
 * encryption of the same bytes. Other tests cover a parent that accepts fewer bytes than offered,
 * and a file-to-file chain.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/TestFiles.h"
#include "transfer/Encrypter.h"
#include "transfer/QVRBlowfishFilterOutputStream.h"
#include "transfer/QVRFileInputStream.h"
#include "transfer/QVRFileOutputStream.h"
#include "transfer/StreamTestSupport.h"

namespace tavi {
namespace {

using test::patternBytes;
using test::RecordingOutputStream;

const Bytes kKey = patternBytes(56);

// The reference ciphertext: the whole buffer with padding in one call. Padded encryption is
// expected always to give a value, so it is dereferenced directly.
Bytes oneShot(const Bytes& plain) {
    return *Encrypter(kKey).encryptData(plain, true);
}

TEST(BlowfishFilterTest, SmallWritesWaitForAWholeBlock) {
    auto parent = std::make_shared<RecordingOutputStream>();
    QVRBlowfishFilterOutputStream filter(parent, kKey);
    Bytes plain = patternBytes(8);
    EXPECT_EQ(filter.writeBytes(plain.data(), 3).lastWrite(), 3u);
    EXPECT_EQ(filter.writeBytes(plain.data() + 3, 4).lastWrite(), 4u);
    EXPECT_TRUE(parent->writes.empty());
    // The eighth byte completes the first block, so exactly one 8-byte write reaches the parent.
    EXPECT_EQ(filter.writeBytes(plain.data() + 7, 1).lastWrite(), 1u);
    EXPECT_EQ(parent->writes, (std::vector<uint64_t>{8}));

    EXPECT_TRUE(filter.close());
    // Eight plain bytes fill a block exactly, so the padding is a whole extra block of its own.
    EXPECT_EQ(parent->writes, (std::vector<uint64_t>{8, 8})) << "a whole padding block";
    EXPECT_EQ(parent->data, oneShot(plain));
}

TEST(BlowfishFilterTest, LargeWritesGoOutInRunsOf4096) {
    for (size_t size : {10000, 10003}) {
        auto parent = std::make_shared<RecordingOutputStream>();
        QVRBlowfishFilterOutputStream filter(parent, kKey);
        Bytes plain = patternBytes(size);
        EXPECT_EQ(filter.writeBytes(plain.data(), plain.size()).lastWrite(), size);
        // 10000 = 4096 + 4096 + 1808, and 1808 is 226 whole blocks. For 10003, three bytes wait in
        // the filter, so the writes are the same. On close, 10000 gets a full padding block, while
        // 10003 sends its 3 bytes plus 5 of padding.
        EXPECT_EQ(parent->writes, (std::vector<uint64_t>{4096, 4096, 1808})) << size;
        EXPECT_TRUE(filter.close());
        EXPECT_EQ(parent->writes.back(), 8u);
        EXPECT_EQ(filter.streamError(), QVRStreamEnd);
        EXPECT_EQ(parent->closes, 1);
        EXPECT_EQ(parent->data, oneShot(plain)) << size;

        EXPECT_FALSE(filter.close()) << "a second close writes nothing";
        // 10000 and 10003 both pad to 10008, the next multiple of 8 above them.
        EXPECT_EQ(parent->data.size(), 10008u);
        EXPECT_EQ(parent->closes, 1);
    }
}

TEST(BlowfishFilterTest, AnyChunkingGivesTheOneShotCiphertext) {
    const size_t chunkings[] = {1, 3, 7, 8, 13, 4095, 4096, 5000, 100000};
    // The sizes sit around block and run edges, empty included. The chunkings include pieces
    // smaller than a block, pieces that are not multiples of 8, and pieces larger than the whole
    // input.
    for (size_t size : {0, 1, 7, 8, 9, 4097, 10003, 20000}) {
        Bytes plain = patternBytes(size);
        Bytes expected = oneShot(plain);
        for (size_t chunk : chunkings) {
            auto parent = std::make_shared<RecordingOutputStream>();
            QVRBlowfishFilterOutputStream filter(parent, kKey);
            for (size_t at = 0; at < size; at += chunk) {
                size_t n = std::min(chunk, size - at);
                ASSERT_EQ(filter.writeBytes(plain.data() + at, n).lastWrite(), n);
            }
            EXPECT_TRUE(filter.close());
            EXPECT_EQ(parent->data, expected) << "size " << size << " chunk " << chunk;
        }
    }
}

// Leaving the scope without close() must still write the padding and close the parent exactly
// once.
TEST(BlowfishFilterTest, ReleasingAnOpenFilterFinishesIt) {
    auto parent = std::make_shared<RecordingOutputStream>();
    Bytes plain = patternBytes(20);
    {
        QVRBlowfishFilterOutputStream filter(parent, kKey);
        filter.writeData(plain);
    }
    EXPECT_EQ(parent->data, oneShot(plain));
    EXPECT_EQ(parent->closes, 1);
}

TEST(BlowfishFilterTest, ParentShortWriteIsAnError) {
    Bytes plain = patternBytes(10000);
    // The parent takes 5000 bytes. The first 4096-byte run fits, but the second would reach 8192
    // and is cut short. From then on writes answer 0, and close fails without closing the parent.
    auto parent = std::make_shared<RecordingOutputStream>(5000);
    QVRBlowfishFilterOutputStream filter(parent, kKey);
    EXPECT_EQ(filter.writeBytes(plain.data(), plain.size()).lastWrite(), 4096u)
        << "the run the parent cut short is not counted";
    EXPECT_EQ(filter.streamError(), QVRStreamWriteError);
    EXPECT_EQ(filter.writeBytes(plain.data(), 8).lastWrite(), 0u);
    EXPECT_FALSE(filter.close());
    EXPECT_EQ(parent->closes, 0);

    // Nine bytes give one block, which fills the parent's 8 bytes, and one byte left in the
    // filter. The final block that close must write finds no room.
    auto full = std::make_shared<RecordingOutputStream>(8);
    QVRBlowfishFilterOutputStream padding(full, kKey);
    padding.writeBytes(plain.data(), 9);
    EXPECT_FALSE(padding.close()) << "the padding block did not fit";
    EXPECT_EQ(padding.streamError(), QVRStreamWriteError);
    EXPECT_EQ(full->closes, 0);
}

// A file copied through the filter into a file decrypts to the original.
TEST(BlowfishFilterTest, FileChainRoundTrip) {
    ScopedTaviRoot root;
    Bytes plain = patternBytes(12345);
    {
        auto out = QVRFileOutputStream::open(root / "plain");
        ASSERT_NE(out, nullptr);
        out->writeData(plain);
    }
    // true opens without taking the shared lock, as FileStreamTest shows.
    auto in = QVRFileInputStream::open(root / "plain", true);
    auto sink = QVRFileOutputStream::open(root / "cipher");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(sink, nullptr);
    QVRBlowfishFilterOutputStream filter(sink, kKey);
    filter.writeStream(*in);
    EXPECT_TRUE(in->eof());
    EXPECT_TRUE(filter.close());

    auto cipherFile = QVRFileInputStream::open(root / "cipher");
    ASSERT_NE(cipherFile, nullptr);
    // The third argument turns the call into decryption, and true for padding checks and strips
    // it.
    EXPECT_EQ(Encrypter(kKey).encryptData(cipherFile->readData(), true, true), plain);
}

}  // namespace
}  // namespace tavi
