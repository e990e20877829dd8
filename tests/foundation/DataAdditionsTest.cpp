/*
 * Tests the byte helpers: zlib compression checked by inflating it back, SHA digests against known
 * vectors, Base64 encoding with padding and line wrapping, decoding that skips stray characters,
 * pulling whole lines off a buffer, and writing a string to a file descriptor. Inputs are built
 * from text by bytesOf.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "foundation/DataAdditions.h"

namespace tavi {
namespace {

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The buffer is sized to the known original length; uncompress reports in length how many bytes it
// wrote, and the resize trims to that, so a short result shows as a mismatch rather than as
// trailing zeros.
Bytes inflated(const Bytes& compressed, size_t originalSize) {
    Bytes out(originalSize);
    uLongf length = out.size();
    EXPECT_EQ(uncompress(out.data(), &length, compressed.data(), compressed.size()), Z_OK);
    out.resize(length);
    return out;
}

TEST(DataAdditionsTest, DeflateGivesZlibStreamThatInflatesBack) {
    Bytes repetitive;
    for (int i = 0; i < 100000; ++i) {
        std::string line = "/Users/someone/file" + std::to_string(i % 500) + "\n";
        repetitive.insert(repetitive.end(), line.begin(), line.end());
    }
    Bytes noise(200000);
    uint32_t state = 1;
    // A linear congruential step seeded with 1, keeping bits 16 to 23 of each state, gives
    // deterministic noise that barely compresses, so the stream may come out no smaller than its
    // input.
    for (auto& byte : noise) byte = uint8_t((state = state * 1103515245 + 12345) >> 16);

    for (const Bytes& original : {bytesOf("x"), repetitive, noise}) {
        std::optional<Bytes> compressed = deflate(original);
        ASSERT_TRUE(compressed);
        EXPECT_EQ((*compressed)[0], 0x78);  // zlib header, not raw deflate
        EXPECT_EQ(inflated(*compressed, original.size()), original);
    }
    // Empty input gives an engaged optional holding no bytes, not nullopt and not a zlib stream of
    // an empty payload.
    EXPECT_EQ(deflate(Bytes{}), Bytes{});
}

TEST(DataAdditionsTest, ShaDigestsFollowTheStandard) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    // The 56-byte message cannot fit its padding in one 64-byte block (56 + 1 + 8 > 64), so it
    // spills into a second; the million 'a's span many blocks.
    for (const Case& c : cases) EXPECT_EQ(hexShaDigest(bytesOf(c.input)), c.digest);
}

TEST(DataAdditionsTest, Base64RoundTripsWithPadding) {
    struct Case {
        std::string data;
        const char* encoded;
    };
    // Lengths 0 to 6 cover each remainder mod 3: one leftover byte gives "==", two give "=". Bytes
    // ff fe 00 split into the 6-bit values 63, 63, 56, 0, which gives "//4A".
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\0", 3), "//4A"},
    };
    for (const Case& c : cases) {
        Bytes data = bytesOf(c.data);
        EXPECT_EQ(base64Encoding(data), c.encoded);
        EXPECT_EQ(dataWithBase64EncodedString(c.encoded), data);
    }
}

TEST(DataAdditionsTest, Base64LineBreaksAfterGroupReachingLength) {
    Bytes data = bytesOf("abcdefghijklmnopqrstu");  // 21 bytes, 7 groups
    // With length 8, a break follows every second 4-character group, and there is none after the
    // last, shorter line.
    EXPECT_EQ(base64Encoding(data, 8), "YWJjZGVm\nZ2hpamts\nbW5vcHFy\nc3R1");
    // With 10, a line ends at the first group that reaches 10 characters: 4 and 8 are short, 12 is
    // enough.
    EXPECT_EQ(base64Encoding(data, 10), "YWJjZGVmZ2hp\namtsbW5vcHFy\nc3R1");
    // All 28 characters exactly reach the length, so the final line gets its newline too.
    EXPECT_EQ(base64Encoding(data, 28), "YWJjZGVmZ2hpamtsbW5vcHFyc3R1\n");
}

TEST(DataAdditionsTest, Base64DecodingSkipsNoiseAndStopsAtPadding) {
    EXPECT_EQ(dataWithBase64EncodedString("Zm9v\nYmFy"), bytesOf("foobar"));
    EXPECT_EQ(dataWithBase64EncodedString("Zm 9v*Y g=="), bytesOf("foob"));
    // Decoding ends at the first '=', so the group after it is dropped.
    EXPECT_EQ(dataWithBase64EncodedString("Zg==Zm9v"), bytesOf("f"));
    // A lone character holds only 6 bits, too few for one byte, so nothing is produced.
    EXPECT_EQ(dataWithBase64EncodedString("Z"), Bytes{});
}

TEST(DataAdditionsTest, ExtractFirstLineTakesCompleteLinesOnly) {
    Bytes buffer = bytesOf("OK\r\nrest");
    bool invalid = true;
    // Only '\n' ends a line; the '\r' before it stays in the result.
    EXPECT_EQ(extractFirstLine(buffer, &invalid), "OK\r");
    EXPECT_FALSE(invalid);
    EXPECT_EQ(buffer, bytesOf("rest"));

    // No newline follows "rest", so nothing is taken and the flag is reset to false.
    EXPECT_EQ(extractFirstLine(buffer, &invalid), std::nullopt);
    EXPECT_FALSE(invalid);
    EXPECT_EQ(buffer, bytesOf("rest"));

    Bytes lines = bytesOf("\nh\xc3\xa9\n\xff\xfe\nnext\n");
    EXPECT_EQ(extractFirstLine(lines), "");
    EXPECT_EQ(extractFirstLine(lines), "h\xc3\xa9");
    // The bytes ff fe are not UTF-8. The line is dropped and nullopt comes back, and the flag
    // tells this apart from an incomplete line.
    EXPECT_EQ(extractFirstLine(lines, &invalid), std::nullopt);
    EXPECT_TRUE(invalid);  // the bad line is gone all the same
    EXPECT_EQ(extractFirstLine(lines, &invalid), "next");
    EXPECT_FALSE(invalid);
    EXPECT_TRUE(lines.empty());
}

TEST(DataAdditionsTest, WriteUTF8StringWritesEverything) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_TRUE(writeUTF8String(fds[1], "Fotos \xe2\x86\x92 2024\n"));
    close(fds[1]);
    char buffer[64];
    // The write end is closed first, and the 15-byte text fits the buffer, so one read takes it
    // all.
    ssize_t length = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    EXPECT_EQ(std::string(buffer, length), "Fotos \xe2\x86\x92 2024\n");
    // An invalid descriptor makes the write fail, and that is reported as false.
    EXPECT_FALSE(writeUTF8String(-1, "x"));
}

}  // namespace
}  // namespace tavi
