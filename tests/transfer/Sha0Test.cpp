/*
 * Checks Sha0 against fixed digests for the empty string, "abc" and a million 'a' bytes. It shows
 * that feeding the input in pieces of any size gives the one-shot digest, and that final leaves
 * the object ready for a new message.
 */
#include <gtest/gtest.h>

#include <string>

#include "transfer/Sha0.h"
#include "transfer/StreamTestSupport.h"

namespace tavi {
namespace {

TEST(Sha0Test, KnownAnswers) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
        {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        {std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sha0::hex(Sha0::digest(c.input.data(), c.input.size())), c.digest)
            << c.input.size() << " bytes";
    }
}

// Pieces that straddle the 64-byte block and the 56-byte padding limit in
// every way must give the one-shot digest.
TEST(Sha0Test, StreamedInOddPiecesEqualsOneShot) {
    const size_t pieceSizes[] = {1, 3, 7, 55, 56, 63, 64, 65, 127, 1000};
    // Sizes sit around 55, 56 and 64 bytes and their multiples, where the padding does or does not
    // spill into an extra block.
    for (size_t size : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4099}) {
        Bytes data = test::patternBytes(size);
        Sha0::Digest expected = Sha0::digest(data.data(), data.size());
        for (size_t piece : pieceSizes) {
            Sha0 sha;
            for (size_t at = 0; at < size; at += piece) {
                sha.update(data.data() + at, std::min(piece, size - at));
            }
            EXPECT_EQ(sha.final(), expected) << "size " << size << " piece " << piece;
        }
    }
}

TEST(Sha0Test, FinalStartsAFreshDigest) {
    Sha0 sha;
    sha.update("xyz", 3);
    sha.final();
    sha.update("abc", 3);
    // The earlier "xyz" is gone after final: "abc" alone gives its known digest, and a further
    // final with no input gives the empty-string digest.
    EXPECT_EQ(Sha0::hex(sha.final()), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
    EXPECT_EQ(Sha0::hex(sha.final()), "f96cea198ad1dd5617ac084a3d92c6107708c0ef");
}

}  // namespace
}  // namespace tavi
