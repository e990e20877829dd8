/*
 * Tests the GF(2^8) arithmetic library. Single-element multiply, divide and log are checked
 * against a table-free reference and against the field laws. Region operations on byte buffers are
 * checked next, then the Vandermonde and dispersal matrices, their condensing onto present
 * fragments and their inversion, and finally reading and writing matrices as text. Many cases
 * capture stderr so that both the -1 or null return and the exact message printed for out-of-field
 * arguments are checked. Matrices the library returns are held by own() and released with
 * std::free.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "erasure/galois.h"

namespace tavi {
namespace {

using Matrix = std::unique_ptr<int, decltype(&std::free)>;
// Takes ownership of a malloc-returned int matrix so std::free runs at scope end; a null result
// stays null and tests false.
Matrix own(int* m) {
    return Matrix(m, &std::free);
}

// Carry-less product reduced by x^8+x^4+x^3+x^2+1, independent of the tables.
int referenceMultiply(int a, int b) {
    // Shift-and-xor product: each set bit i of b adds a shifted by i, so two 8-bit inputs give at
    // most bit 14.
    int p = 0;
    for (int i = 0; i < 8; i++) {
        if (b & (1 << i)) p ^= a << i;
    }
    // Clears high bits from the top down by xoring 0x11D shifted into place. For example, 2*128
    // gives 0x100; bit 8 is set, so xoring 0x11D leaves 0x1D = 29, the answer KnownAnswers
    // expects.
    for (int bit = 14; bit >= 8; bit--) {
        if (p & (1 << bit)) p ^= 0x11D << (bit - 8);
    }
    return p;
}

TEST(GaloisField, KnownAnswers) {
    EXPECT_EQ(gf_modar_setup(), 1);
    EXPECT_EQ(gf_single_multiply(2, 128), 29);
    EXPECT_EQ(gf_single_multiply(3, 7), 9);
    EXPECT_EQ(gf_single_divide(1, 2), 142);
    EXPECT_EQ(gf_log(3), 25);
    // The log of zero is expected to be 255, one past the 0..254 range that LawsOverAllPairs
    // requires for nonzero elements.
    EXPECT_EQ(gf_log(0), 255);
    // Dividing by zero returns -1, while zero divided by a nonzero element is 0.
    EXPECT_EQ(gf_single_divide(5, 0), -1);
    EXPECT_EQ(gf_single_divide(0, 5), 0);
    EXPECT_EQ(gf_single_multiply(0, 77), 0);
}

TEST(GaloisField, LawsOverAllPairs) {
    // Checks all 65,536 pairs: each product must match the reference and commute, and for nonzero
    // b, division must undo multiplication. ASSERT stops at the first bad table entry.
    for (int a = 0; a < 256; a++) {
        for (int b = 0; b < 256; b++) {
            int p = gf_single_multiply(a, b);
            ASSERT_EQ(p, referenceMultiply(a, b)) << a << "*" << b;
            ASSERT_EQ(p, gf_single_multiply(b, a));
            if (b != 0) {
                ASSERT_EQ(gf_single_multiply(gf_single_divide(a, b), b), a);
            }
        }
    }
    // The logarithm is a bijection of 1..255 onto 0..254 with 2^log(a) = a.
    std::array<bool, 255> seen{};
    for (int a = 1; a < 256; a++) {
        int j = gf_log(a);
        ASSERT_TRUE(j >= 0 && j < 255 && !seen[j]);
        seen[j] = true;
        // Raises 2 to the logarithm by repeated multiplication, so log and multiply are checked
        // against each other without an exp table.
        int power = 1;
        for (int i = 0; i < j; i++) power = gf_single_multiply(power, 2);
        ASSERT_EQ(power, a);
    }
}

TEST(GaloisField, RefusesArgumentsOutsideTheField) {
    struct Case {
        const char* what;
        // Captureless lambdas convert to this plain function pointer.
        int (*call)();
    };
    // Arguments lie just outside 0..255 on either side; each call's function name must appear in
    // the captured stderr.
    const Case cases[] = {
        {"gf_single_multiply", [] { return gf_single_multiply(-1, 3); }},
        {"gf_single_multiply", [] { return gf_single_multiply(3, 256); }},
        {"gf_single_divide", [] { return gf_single_divide(1000, 3); }},
        {"gf_single_divide", [] { return gf_single_divide(3, -255); }},
        {"gf_log", [] { return gf_log(256); }},
        {"gf_log", [] { return gf_log(-1); }},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.what), std::string::npos);
    }
}

TEST(GaloisRegion, MultipliesEveryByte) {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
    // Includes 0 and 1, which zero the region or leave it as it is, besides other factors.
    for (int factor : {0, 1, 2, 29, 142, 255}) {
        auto region = all;
        gf_mult_region(region.data(), static_cast<int>(region.size()), factor);
        for (int i = 0; i < 256; i++) {
            ASSERT_EQ(region[i], gf_single_multiply(i, factor)) << i << "*" << factor;
        }
    }
    auto region = all;
    testing::internal::CaptureStderr();
    // Factors 256 and -3 and a negative length must all leave the buffer equal to the untouched
    // copy; the factors must also print "not a field element".
    gf_mult_region(region.data(), 256, 256);
    gf_mult_region(region.data(), 256, -3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not a field element"),
              std::string::npos);
    gf_mult_region(region.data(), -5, 2);
    EXPECT_EQ(region, all);
}

TEST(GaloisRegion, AddParityNeedsEqualAlignment) {
    alignas(4) uint8_t add[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    alignas(4) uint8_t mod[12] = {};
    // Offsets 1 and 1 share alignment modulo 4, so seven bytes xor into the zeroed target; bytes
    // outside 1..7 stay 0.
    ASSERT_EQ(gf_add_parity(add + 1, mod + 1, 7), 0);
    for (int i = 0; i < 12; i++) EXPECT_EQ(mod[i], i >= 1 && i < 8 ? i : 0) << i;

    testing::internal::CaptureStderr();
    // Offsets 1 and 2 differ modulo 4, so the call returns -1 with a fixed message, and the target
    // must remain as the earlier call left it.
    EXPECT_EQ(gf_add_parity(add + 1, mod + 2, 7), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: gf_add_parity: to_add and to_modify are not aligned\n");
    for (int i = 0; i < 12; i++) EXPECT_EQ(mod[i], i >= 1 && i < 8 ? i : 0) << "changed " << i;

    uint8_t fast[12] = {};
    gf_fast_add_parity(add, fast, 11);  // the last 11 mod 4 bytes stay
    for (int i = 0; i < 12; i++) EXPECT_EQ(fast[i], i < 8 ? i : 0) << i;
}

TEST(GaloisMatrix, VandermondeDimensions) {
    // The matrix is row-major, 12 rows by 9 columns: element (r, j) sits at r*9+j. Row 0 is 1 then
    // zeros, and row 1 is all ones.
    auto vdm = own(gf_make_vandermonde(12, 9));
    ASSERT_TRUE(vdm);
    int power = 1;
    for (int j = 0; j < 9; j++) {
        EXPECT_EQ(vdm.get()[j], j == 0 ? 1 : 0);
        EXPECT_EQ(vdm.get()[9 + j], 1);
        EXPECT_EQ(vdm.get()[2 * 9 + j], power) << "row 2 holds the powers of 2";
        power = gf_single_multiply(power, 2);
    }
    testing::internal::CaptureStderr();
    // A row count of 255 is refused with a message naming Modar_nwm1; zero rows, -1 columns and -3
    // rows are refused as outside 1..254.
    EXPECT_EQ(gf_make_vandermonde(255, 9), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: gf_make_vandermonde: rows (255) >= Modar_nwm1 (255) || cols (9) >= "
              "Modar_nwm1 (255)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(gf_make_vandermonde(0, 9), nullptr);
    EXPECT_EQ(gf_make_vandermonde(9, -1), nullptr);
    EXPECT_EQ(gf_make_dispersal_matrix(-3, 9), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("outside 1..254"), std::string::npos);
}

TEST(GaloisMatrix, DispersalMatrixForNinePlusThree) {
    auto disp = own(gf_make_dispersal_matrix(12, 9));
    ASSERT_TRUE(disp);
    const int* d = disp.get();
    // The top nine rows must be the identity; the three parity rows are compared with fixed
    // values.
    for (int i = 0; i < 9; i++) {
        for (int j = 0; j < 9; j++) EXPECT_EQ(d[i * 9 + j], i == j ? 1 : 0);
    }
    const int parity[3][9] = {
        {158, 158, 137, 137, 247, 247, 225, 225, 1},
        {160, 183, 160, 183, 33, 55, 33, 55, 1},
        {41, 62, 62, 41, 192, 214, 214, 192, 1},
    };
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 9; j++) EXPECT_EQ(d[(9 + i) * 9 + j], parity[i][j]) << i << "," << j;
    }
}

TEST(GaloisMatrix, CondensesOnPresentFragments) {
    auto disp = own(gf_make_dispersal_matrix(12, 9));
    int exists[12];
    std::fill(std::begin(exists), std::end(exists), 1);

    // With all twelve rows present, the condensed rows 0..8 are the identity and each row_identity
    // maps to itself. The struct and both of its arrays are freed separately.
    Condensed_Matrix* cm = gf_condense_dispersal_matrix(disp.get(), exists, 12, 9);
    ASSERT_NE(cm, nullptr);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(cm->row_identities[i], i);
        for (int j = 0; j < 9; j++) EXPECT_EQ(cm->condensed_matrix[i * 9 + j], i == j);
    }
    free(cm->condensed_matrix), free(cm->row_identities), free(cm);

    // A missing data row is replaced by the lowest present parity row.
    exists[4] = 0;
    // Toggles row 9 so that the replacement for row 4 is row 9 once and row 10 once; condensed row
    // 4 must copy that dispersal row.
    for (int parity : {9, 10}) {
        exists[9] = parity == 9;
        cm = gf_condense_dispersal_matrix(disp.get(), exists, 12, 9);
        ASSERT_NE(cm, nullptr);
        EXPECT_EQ(cm->row_identities[4], parity);
        for (int j = 0; j < 9; j++) {
            EXPECT_EQ(cm->condensed_matrix[4 * 9 + j], disp.get()[parity * 9 + j]);
        }
        free(cm->condensed_matrix), free(cm->row_identities), free(cm);
    }

    // Rows 4, 9, 10 and 11 are now missing, leaving fewer present rows than the nine columns, so
    // condensing returns null.
    exists[10] = exists[11] = 0;  // 8 present
    EXPECT_EQ(gf_condense_dispersal_matrix(disp.get(), exists, 12, 9), nullptr);
}

TEST(GaloisMatrix, EveryNineOfTwelveRowsInvert) {
    auto disp = own(gf_make_dispersal_matrix(12, 9));
    int choices = 0;
    // Visits every 12-bit mask with nine set bits (C(12,9) = 220) and stacks those dispersal rows.
    // Each stack must invert without being changed, and times its inverse must give the identity.
    for (uint32_t mask = 0; mask < (1u << 12); mask++) {
        if (__builtin_popcount(mask) != 9) continue;
        choices++;
        std::vector<int> rows;
        for (int r = 0; r < 12; r++) {
            if (mask & (1u << r))
                rows.insert(rows.end(), disp.get() + r * 9, disp.get() + r * 9 + 9);
        }
        std::vector<int> before = rows;
        auto inv = own(gf_invert_matrix(rows.data(), 9));
        ASSERT_TRUE(inv) << "rows " << mask;
        EXPECT_EQ(rows, before);
        auto prod = own(gf_matrix_multiply(rows.data(), inv.get(), 9));
        for (int i = 0; i < 9; i++) {
            for (int j = 0; j < 9; j++) ASSERT_EQ(prod.get()[i * 9 + j], i == j) << mask;
        }
    }
    EXPECT_EQ(choices, 220);
}

TEST(GaloisMatrix, InversionRefusesSingularAndForeignMatrices) {
    // Two equal rows make this 2x2 matrix singular.
    int singular[4] = {3, 7, 3, 7};
    testing::internal::CaptureStderr();
    EXPECT_EQ(gf_invert_matrix(singular, 2), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gf_invert_matrix: Matrix not invertible!!\n");

    // The entry 300 is outside the field, so inversion and multiplication refuse it; size 255 is
    // refused too. The captured output must hold the message at least once.
    int outside[4] = {1, 0, 0, 300};
    testing::internal::CaptureStderr();
    EXPECT_EQ(gf_invert_matrix(outside, 2), nullptr);
    EXPECT_EQ(gf_matrix_multiply(outside, singular, 2), nullptr);
    EXPECT_EQ(gf_invert_matrix(singular, 255), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not a field element"),
              std::string::npos);

    // The top-left entry is zero, so elimination must exchange rows to find a pivot; the product
    // with the inverse must still be the identity.
    int needsSwap[4] = {0, 5, 9, 0};
    auto inv = own(gf_invert_matrix(needsSwap, 2));
    ASSERT_TRUE(inv);
    auto prod = own(gf_matrix_multiply(needsSwap, inv.get(), 2));
    EXPECT_EQ(std::vector<int>(prod.get(), prod.get() + 4), (std::vector<int>{1, 0, 0, 1}));
}

// Rewinds first because the writers leave the file position at the end, then reads byte by byte
// until EOF.
std::string readAll(FILE* f) {
    std::string text;
    rewind(f);
    for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
    return text;
}

TEST(GaloisMatrix, TextFormats) {
    int m[6] = {1, 22, 255, 0, 7, 8};
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // Returns 2 for this two-row matrix and right-aligns each element in a four-character field.
    EXPECT_EQ(gf_fprint_matrix(f, m, 2, 3), 2);
    EXPECT_EQ(readAll(f), "   1  22 255\n   0   7   8\n");
    fclose(f);

    f = tmpfile();
    gf_write_matrix(f, m, 2, 3);
    // Writes rows, columns, then the elements row-major, one per line. Reading the text back must
    // give the same dimensions and values.
    EXPECT_EQ(readAll(f), "2\n3\n1\n22\n255\n0\n7\n8\n");
    rewind(f);
    int rows = 0, cols = 0;
    auto back = own(gf_read_matrix(f, &rows, &cols));
    ASSERT_TRUE(back);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(cols, 3);
    EXPECT_EQ(std::vector<int>(back.get(), back.get() + 6), std::vector<int>(m, m + 6));
    fclose(f);
}

TEST(GaloisMatrix, ReadingRefusesMalformedInput) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "ERROR reading file -- rows\n"},
        {"x\n", "ERROR reading file -- rows\n"},
        {"0\n3\n", "ERROR reading file -- rows\n"},
        {"99999999999999\n3\n", "ERROR reading file -- rows\n"},
        {"2\n", "ERROR reading file -- cols\n"},
        {"2\n255\n", "ERROR reading file -- cols\n"},
        {"2\n2\n1\n2\n3\n", "ERROR reading file -- element 3\n"},
        {"1\n2\n1\n256\n", "ERROR reading file -- element 1\n"},
        {"1\n2\n-1\n5\n", "ERROR reading file -- element 0\n"},
    };
    // Each malformed text must give null, the exact message naming the first bad field, and rows
    // left at the -7 sentinel. For example, "2\n2\n1\n2\n3\n" holds three of four elements, so
    // element 3 fails.
    for (const auto& c : cases) {
        FILE* f = tmpfile();
        fputs(c.text, f);
        rewind(f);
        int rows = -7, cols = -7;
        testing::internal::CaptureStderr();
        EXPECT_EQ(gf_read_matrix(f, &rows, &cols), nullptr) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.text;
        EXPECT_EQ(rows, -7);
        fclose(f);
    }
}

}  // namespace
}  // namespace tavi
