// The test compares with libcrypto's one-block Blowfish call, deprecated but still there.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/blowfish.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/QVRException.h"
#include "runtime/ProcessRunner.h"
#include "support/TestFiles.h"
#include "transfer/Encrypter.h"
#include "transfer/Sha0.h"
#include "transfer/StreamTestSupport.h"

namespace tavi {
namespace {

using test::patternBytes;

// 16 bytes: the command-line tool takes Blowfish keys of exactly that length.
const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                    0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87};

// Lowercase hex, high nibble first. It serves the openssl -K argument and the expected texts.
std::string hexOf(const Bytes& bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        static const char kDigits[] = "0123456789abcdef";
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

TEST(EncrypterTest, KnownAnswerForTheZeroKey) {
    Encrypter encrypter(Bytes(8, 0));
    // With padding off, one 8-byte block in gives one block out.
    std::optional<Bytes> cipher = encrypter.encryptData(Bytes(8, 0), false);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(hexOf(*cipher), "4ef997456198dd78");
}

TEST(EncrypterTest, MatchesTheOpensslCommandWithPadding) {
    ScopedTaviRoot root;
    Encrypter encrypter(kKey);
    // The sizes cover empty input, the edges of one block, and a size above 4096 that is not a
    // multiple of 8.
    for (size_t size : {0, 1, 7, 8, 9, 1000, 4099}) {
        Bytes plain = patternBytes(size);
        std::string input = root / "plain";
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(plain.data()), plain.size());
        // ECB takes no IV, and -nosalt makes openssl write the raw padded ciphertext, so the
        // output compares byte for byte.
        ProcessResult result = ProcessRunner::run(
            "/usr/bin/openssl", {"enc", "-bf-ecb", "-provider", "legacy", "-provider", "default",
                                 "-K", hexOf(kKey), "-nosalt", "-in", input});
        if (result.exitStatus != 0) {
            GTEST_SKIP() << "openssl lacks Blowfish (legacy provider): " << result.errorOutput;
        }
        EXPECT_EQ(*encrypter.encryptData(plain, true),
                  Bytes(result.output.begin(), result.output.end()))
            << size << " bytes";
    }
}

// The whole-buffer path, which enciphers several blocks side by side, gives what libcrypto's
// one-block ECB call gives, both ways, also in place, for keys of several lengths (past the 72
// bytes the schedule uses too) and for every block count from none to two full groups and one
// more, and for a few thousand blocks. The blocks are random, so that no two lanes share one.
TEST(EncrypterTest, BlocksMatchTheOneBlockEcbCall) {
    // The fixed seed makes the random blocks the same on every run.
    std::mt19937 random(33);
    Bytes manyBlocks(8 * 4099);
    for (uint8_t& byte : manyBlocks) byte = static_cast<uint8_t>(random());
    std::vector<Bytes> inputs;
    // Inputs of 0 to 17 blocks are taken from the front of the same random buffer, then all 4099
    // blocks.
    for (size_t count = 0; count <= 17; ++count) {
        inputs.emplace_back(manyBlocks.begin(), manyBlocks.begin() + 8 * count);
    }
    inputs.push_back(manyBlocks);
    for (size_t keyLength : {1, 16, 56, 72, 100}) {
        const Bytes key = patternBytes(keyLength);
        Encrypter encrypter(key);
        BF_KEY schedule;
        BF_set_key(&schedule, static_cast<int>(keyLength), key.data());
        for (const Bytes& plain : inputs) {
            SCOPED_TRACE(testing::Message() << keyLength << "-byte key, " << plain.size() / 8
                                            << " blocks");
            for (int direction : {BF_ENCRYPT, BF_DECRYPT}) {
                const bool decrypt = direction == BF_DECRYPT;
                Bytes expected(plain.size());
                // The reference is built with libcrypto, one 8-byte block per call.
                for (size_t at = 0; at < plain.size(); at += 8) {
                    BF_ecb_encrypt(plain.data() + at, expected.data() + at, &schedule, direction);
                }
                Bytes got(plain.size());
                encrypter.cipherBlocks(plain.data(), got.data(), plain.size() / 8, decrypt);
                EXPECT_EQ(got, expected) << (decrypt ? "deciphered" : "enciphered");
                // Using the same buffer as source and target must give the same blocks. The
                // opposite direction must then restore the plain text.
                Bytes inPlace = plain;
                encrypter.cipherBlocks(inPlace.data(), inPlace.data(), inPlace.size() / 8, decrypt);
                EXPECT_EQ(inPlace, expected) << (decrypt ? "deciphered" : "enciphered");
                encrypter.cipherBlocks(inPlace.data(), inPlace.data(), inPlace.size() / 8, !decrypt);
                EXPECT_EQ(inPlace, plain) << "round trip";
            }
        }
    }
}

TEST(EncrypterTest, PaddingAddsOneToEightBytes) {
    Encrypter encrypter(kKey);
    // Padding rounds up to the next multiple of 8 strictly above the size. For example, 8 becomes
    // 16 and 4095 becomes 4096, so 1 to 8 bytes are always added.
    const std::pair<int64_t, int64_t> sizes[] = {{0, 8}, {7, 8}, {8, 16}, {9, 16}, {4095, 4096}};
    for (auto [size, padded] : sizes) {
        EXPECT_EQ(Encrypter::paddedSizeForSize(size), padded) << size;
        Bytes plain = patternBytes(static_cast<size_t>(size));
        Bytes cipher = *encrypter.encryptData(plain, true);
        EXPECT_EQ(static_cast<int64_t>(cipher.size()), padded) << size;
        EXPECT_EQ(encrypter.encryptData(cipher, true, true), plain) << size;
        // Decrypting without the padding check keeps the padding bytes in the result.
        EXPECT_EQ(encrypter.encryptData(cipher, false, true)->size(), cipher.size())
            << "without padding every byte comes back";
    }
    EXPECT_EQ(*encrypter.encryptData(Bytes{}, true), *encrypter.encryptData(Bytes(8, 8), false))
        << "the empty input is one block of eights";
    // Without padding, an input that is not a multiple of 8 answers nullopt instead of throwing.
    EXPECT_EQ(encrypter.encryptData(patternBytes(9), false), std::nullopt);
    EXPECT_EQ(encrypter.encryptData(Bytes{}, false, true), Bytes{});
}

TEST(EncrypterTest, DecryptErrors) {
    Encrypter encrypter(kKey);
    // These blocks are enciphered without padding, so their last byte is exactly what decryption
    // reads as the pad count.
    auto cipherOf = [&](Bytes plainBlocks) { return *encrypter.encryptData(plainBlocks, false); };
    const std::string notAligned = "Data is not aligned on block boundary - is it encrypted?";
    const std::string badPadding = "Invalid padding, possibly the wrong key";
    struct Case {
        const char* what;
        Bytes cipher;
        bool pad;
        std::string reason;
    };
    // Fifteen bytes fail alignment whether or not padding is asked for. Empty input has no pad
    // byte at all. Pad counts of 0 and 9 lie outside 1 to 8, and a count of 3 is preceded by 4 and
    // 7. The short key's ciphertext is decrypted with kKey.
    const std::vector<Case> cases = {
        {"15 bytes", patternBytes(15), true, notAligned},
        {"15 bytes, no padding", patternBytes(15), false, notAligned},
        {"empty with padding", {}, true, badPadding},
        {"pad byte 0", cipherOf({1, 2, 3, 4, 5, 6, 7, 0}), true, badPadding},
        {"pad byte 9", cipherOf({1, 2, 3, 4, 5, 6, 7, 9}), true, badPadding},
        {"3 without two more 3s", cipherOf({1, 2, 3, 4, 5, 6, 4, 3}), true, badPadding},
        {"wrong key", *Encrypter(Bytes{9, 9, 9}).encryptData(patternBytes(40), true), true,
         badPadding},
    };
    for (const Case& c : cases) {
        try {
            encrypter.encryptData(c.cipher, c.pad, true);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const QVRException& e) {
            EXPECT_EQ(e.name(), "DecryptError") << c.what;
            EXPECT_EQ(e.reason(), c.reason) << c.what;
        }
    }
}

// Every padding byte must equal the count, not only the one beside it: a block whose count is
// right but one earlier padding byte is not is refused, whichever byte it is.
TEST(EncrypterTest, ABadPaddingByteAtAnyPositionIsRefused) {
    Encrypter encrypter(kKey);
    for (uint8_t count = 2; count <= 8; ++count) {
        Bytes block = patternBytes(8);
        // The last count bytes are set to count, which forms valid padding.
        std::fill(block.end() - count, block.end(), count);
        EXPECT_EQ(encrypter.encryptData(*encrypter.encryptData(block, false), true, true),
                  Bytes(block.begin(), block.end() - count))
            << "intact padding of " << int{count};
        // This covers every padding byte except the last one, which holds the count. XOR with 0x40
        // moves any count from 2 to 8 off its value. For example, with count 3, bytes 5 and 6 are
        // spoiled in turn.
        for (size_t at = 8 - count; at < 7; ++at) {
            Bytes bad = block;
            bad[at] ^= 0x40;
            EXPECT_THROW(encrypter.encryptData(*encrypter.encryptData(bad, false), true, true),
                         QVRException)
                << "padding of " << int{count} << ", bad byte at " << at;
        }
    }
}

// Only the last chunk is checked for padding; the chunks together give the
// plain text back.
TEST(EncrypterTest, ChunkedDecryption) {
    Encrypter encrypter(kKey);
    Bytes plain = patternBytes(10003);
    // Byte 4095 ends the first 4096-byte chunk, so this checks that chunks before the last are not
    // read for padding.
    plain[4095] = 0;  // a chunk ending in what would be a bad pad byte
    Bytes cipher = *encrypter.encryptData(plain, true);
    Bytes restored;
    // 10003 pads to 10008, giving chunks of 4096, 4096 and 1816. Only the last chunk is decrypted
    // with padding on.
    for (size_t at = 0; at < cipher.size(); at += 4096) {
        size_t end = std::min(cipher.size(), at + 4096);
        bool last = end == cipher.size();
        Bytes chunk =
            *encrypter.encryptData(Bytes(cipher.begin() + at, cipher.begin() + end), last, true);
        restored.insert(restored.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(restored, plain);
}

TEST(EncrypterTest, KeysOfAnyLengthButEmpty) {
    // An empty key is refused at construction.
    EXPECT_THROW(Encrypter(Bytes{}), std::invalid_argument);
    Bytes plain = patternBytes(64);
    Bytes cipher56 = *Encrypter(patternBytes(56)).encryptData(plain, true);
    EXPECT_NE(cipher56, *Encrypter(patternBytes(48)).encryptData(plain, true))
        << "every key byte counts";
    EXPECT_EQ(Encrypter(patternBytes(56)).encryptData(cipher56, true, true), plain);
}

}  // namespace
}  // namespace tavi
