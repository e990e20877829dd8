#include <gtest/gtest.h>

#include <string>

#include "Sha0Stream.h"

namespace tavi {
namespace {

// Published answers of the first Secure Hash Standard.
TEST(Sha0StreamTest, KnownAnswers) {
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
        Sha0Stream sha0;
        sha0.update(c.input.data(), c.input.size());
        EXPECT_EQ(sha0.finalHex(), c.digest) << c.input.size() << " bytes";
    }
}

// Pieces that straddle the 64-byte block and the 56-byte padding limit in
// every way give the digest of the whole; finishing starts a fresh digest.
TEST(Sha0StreamTest, PiecesGiveTheDigestOfTheWhole) {
    std::string data;
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7 + 3));
    for (size_t size : {0, 55, 56, 57, 63, 64, 65, 119, 120, 1000}) {
        Sha0Stream whole;
        whole.update(data.data(), size);
        auto expected = whole.finalHex();
        for (size_t piece : {1, 7, 55, 56, 64, 65}) {
            Sha0Stream sha0;
            for (size_t at = 0; at < size; at += piece) {
                sha0.update(data.data() + at, std::min(piece, size - at));
            }
            EXPECT_EQ(sha0.finalHex(), expected) << "size " << size << " piece " << piece;
        }
        whole.update("abc", 3);
        EXPECT_EQ(whole.finalHex(), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
    }
}

}  // namespace
}  // namespace tavi
