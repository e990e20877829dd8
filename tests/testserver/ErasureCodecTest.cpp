/*
 * Checks ErasureCodec against values worked out apart from it: the dispersal matrix entry by
 * entry, the parity of one fixed vector byte by byte, the rebuilding of random data from every
 * choice of nine fragments, and the refusal of malformed source lists. parityOf converts the
 * tests' vector-of-vectors form into the codec's raw pointer arrays.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "ErasureCodec.h"

namespace tavi {
namespace {

using Fragments = std::vector<std::vector<uint8_t>>;

// The parity rows of the dispersal matrix for 9 data and 3 parity fragments,
// worked out by hand from the Vandermonde construction over GF(2^8) with the
// polynomial 0x11D.
const uint8_t kParityRows[3][9] = {
    {158, 158, 137, 137, 247, 247, 225, 225, 1},
    {160, 183, 160, 183, 33, 55, 33, 55, 1},
    {41, 62, 62, 41, 192, 214, 214, 192, 1},
};

// Expects kData fragments, all as long as the first one. The codec writes kParity outputs of that
// length through the pointer arrays.
Fragments parityOf(const Fragments& data) {
    size_t length = data[0].size();
    Fragments parity(ErasureCodec::kParity, std::vector<uint8_t>(length));
    const uint8_t* in[ErasureCodec::kData];
    uint8_t* out[ErasureCodec::kParity];
    for (int i = 0; i < ErasureCodec::kData; ++i) in[i] = data[i].data();
    for (int i = 0; i < ErasureCodec::kParity; ++i) out[i] = parity[i].data();
    ErasureCodec::encodeParity(in, out, length);
    return parity;
}

TEST(ErasureCodecTest, DispersalMatrixIsTheSystematicVandermondeOne) {
    // The matrix is flat and row-major, with kFragments rows of kData entries each.
    const auto& matrix = ErasureCodec::dispersalMatrix();
    for (int row = 0; row < ErasureCodec::kFragments; ++row) {
        for (int column = 0; column < ErasureCodec::kData; ++column) {
            // Rows below kData must form the identity, so data fragments pass through unchanged.
            // For example, row 9, column 8 is expected to equal kParityRows[0][8], which is 1.
            int expected = row < ErasureCodec::kData
                               ? (row == column ? 1 : 0)
                               : kParityRows[row - ErasureCodec::kData][column];
            EXPECT_EQ(matrix[row * ErasureCodec::kData + column], expected)
                << "row " << row << " column " << column;
        }
    }
}

// Fragment c holds c+1, 0x80+c, 0xff-c, 0 and 0x11*c; the parity bytes were
// computed apart from any codec, one field product at a time.
TEST(ErasureCodecTest, ParityOfAFixedVector) {
    Fragments data;
    for (int c = 0; c < ErasureCodec::kData; ++c) {
        // For c = 2 this gives 3, 0x82, 0xfd, 0, 0x22. The fourth byte is 0 in every fragment, so
        // each expected parity row has 0x00 there.
        data.push_back({static_cast<uint8_t>(c + 1), static_cast<uint8_t>(0x80 + c),
                        static_cast<uint8_t>(0xff - c), 0, static_cast<uint8_t>(0x11 * c)});
    }
    const Fragments expected = {
        {0xec, 0x89, 0xf6, 0x00, 0x99},
        {0x94, 0x8a, 0xf5, 0x00, 0xaa},
        {0xc5, 0x8b, 0xf4, 0x00, 0xbb},
    };
    EXPECT_EQ(parityOf(data), expected);
}

TEST(ErasureCodecTest, AnyNineFragmentsRebuildTheData) {
    // The fixed seed makes the random data the same on every run.
    std::mt19937 random(17);
    const size_t length = 37;
    Fragments all(ErasureCodec::kData, std::vector<uint8_t>(length));
    for (auto& fragment : all) {
        for (auto& b : fragment) b = static_cast<uint8_t>(random());
    }
    // A copy of the nine data fragments is kept before parity is appended, to compare the rebuilt
    // fragments against.
    const Fragments data = all;
    for (auto& fragment : parityOf(data)) all.push_back(fragment);

    int choices = 0;
    // Every set of three missing fragments a < b < c.
    for (int a = 0; a < 12; ++a) {
        for (int b = a + 1; b < 12; ++b) {
            for (int c = b + 1; c < 12; ++c) {
                std::array<int, ErasureCodec::kData> sources;
                const uint8_t* in[ErasureCodec::kData];
                // n counts the surviving fragments. With three skipped, nine remain, and they are
                // listed in ascending order.
                for (int k = 0, n = 0; k < 12; ++k) {
                    if (k == a || k == b || k == c) continue;
                    sources[n] = k;
                    in[n++] = all[k].data();
                }
                Fragments rebuilt(ErasureCodec::kData, std::vector<uint8_t>(length));
                uint8_t* out[ErasureCodec::kData];
                for (int i = 0; i < ErasureCodec::kData; ++i) out[i] = rebuilt[i].data();
                // A codec is built for this set of sources and rebuilds all nine data fragments
                // from them.
                ErasureCodec(sources).rebuildData(in, out, length);
                EXPECT_EQ(rebuilt, data) << "without " << a << ", " << b << " and " << c;
                ++choices;
            }
        }
    }
    EXPECT_EQ(choices, 220);
}

TEST(ErasureCodecTest, SourcesMustBeNineAscendingFragmentNumbers) {
    using Sources = std::array<int, ErasureCodec::kData>;
    // The four lists are out of order, hold a duplicate 7, hold -1, and name fragment 12, past the
    // last index 11.
    for (const Sources& sources :
         {Sources{1, 0, 2, 3, 4, 5, 6, 7, 8}, Sources{0, 1, 2, 3, 4, 5, 6, 7, 7},
          Sources{-1, 1, 2, 3, 4, 5, 6, 7, 8}, Sources{3, 4, 5, 6, 7, 8, 9, 10, 12}}) {
        // The first source is printed to tell the cases apart in a failure message.
        EXPECT_THROW(ErasureCodec{sources}, std::invalid_argument) << sources[0];
    }
}

}  // namespace
}  // namespace tavi
