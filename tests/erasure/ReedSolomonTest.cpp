/*
 * Tests the in-memory Reed–Solomon routines: rs_init's parameter checks and field layout,
 * rs_encode's split of a buffer into k zero-padded data fragments followed by m parity fragments,
 * and rs_decode's rebuilding when up to m fragments are missing. Parity is checked against a slow
 * product from gf_single_multiply and the context's matrix, and decoding against the padded input.
 * Context pairs rs_init with rs_free so every exit path, a failed ASSERT included, frees the
 * context.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>

#include "erasure/ErasureTestSupport.h"
#include "erasure/reed_solomon.h"

namespace tavi {
namespace {

using test::Bytes;
using test::decode;
using test::encode;
using test::padded;
using test::randomBytes;

struct Context {
    rs* ctx;
    explicit Context(int k = 9, int m = 3, int blocksize = 4608) : ctx(rs_init(k, m, blocksize)) {}
    ~Context() { rs_free(ctx); }
};

// Parity computed one product at a time with the log/antilog routines.
Bytes referenceParity(rs* ctx, const std::vector<Bytes>& frags, int row) {
    // Addition in GF(2^8) is XOR, so each parity byte is the XOR of coeff times the matching byte
    // of every data fragment; matrix is read row-major with k columns.
    Bytes parity(frags[0].size(), 0);
    for (int c = 0; c < ctx->k; c++) {
        int coeff = ctx->matrix[row * ctx->k + c];
        for (size_t i = 0; i < parity.size(); i++) {
            parity[i] ^= static_cast<uint8_t>(gf_single_multiply(coeff, frags[c][i]));
        }
    }
    return parity;
}

TEST(ReedSolomon, InitKeepsParametersFirst) {
    Context c;
    ASSERT_NE(c.ctx, nullptr);
    // Reading the context as ints holds only while k, m and blocksize are its first three int
    // fields, in that order.
    const int* fields = reinterpret_cast<const int*>(c.ctx);
    EXPECT_EQ(fields[0], 9);
    EXPECT_EQ(fields[1], 3);
    EXPECT_EQ(fields[2], 4608);

    testing::internal::CaptureStdout();
    print_vdm_matrix(c.ctx);
    std::string printed = testing::internal::GetCapturedStdout();
    // Each entry is four characters wide, so a nine-column row is 37 characters with its newline;
    // the first row is the identity's.
    EXPECT_EQ(printed.substr(0, 37), "   1   0   0   0   0   0   0   0   0\n");
    EXPECT_NE(printed.find(" 158 158 137 137 247 247 225 225   1\n"), std::string::npos);
}

TEST(ReedSolomon, InitRefusesBadParameters) {
    // Zero or negative k, negative m or block size, k + m of 255, a sum that overflows int, and
    // 255 data fragments with no parity.
    const int bad[][3] = {{0, 3, 4608},   {-1, 3, 4608},         {9, -1, 4608}, {9, 3, -1},
                          {250, 5, 4608}, {INT_MAX, INT_MAX, 1}, {255, 0, 1}};
    for (const auto& p : bad) {
        testing::internal::CaptureStderr();
        rs* ctx = rs_init(p[0], p[1], p[2]);
        EXPECT_EQ(ctx, nullptr) << p[0] << " " << p[1] << " " << p[2];
        EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
        // The loop passes the null result to rs_free, so it relies on rs_free accepting null.
        rs_free(ctx);
    }
    // 254 fragments in all with a block size of zero is accepted.
    Context widest(200, 54, 0);
    EXPECT_NE(widest.ctx, nullptr);
}

TEST(ReedSolomon, EncodeLaysOutDataAndParity) {
    Context c;
    struct Case {
        size_t length;
        int fragsize;
    };
    // fragsize is length / 9 rounded up: 100 gives 12, 5 gives 1, 9000 gives 1000, 0 gives 0.
    for (Case t : {Case{4608, 512}, Case{100, 12}, Case{5, 1}, Case{9000, 1000}, Case{0, 0}}) {
        Bytes data = randomBytes(t.length, static_cast<uint32_t>(t.length));
        test::Encoded e = encode(c.ctx, data);
        ASSERT_TRUE(e.ok) << t.length;
        ASSERT_EQ(e.fragsize, t.fragsize) << t.length;
        ASSERT_EQ(e.fragments.size(), 12u);
        Bytes all = padded(data, 9, t.fragsize);
        for (int i = 0; i < 9; i++) {
            EXPECT_EQ(e.fragments[i],
                      Bytes(all.begin() + i * t.fragsize, all.begin() + (i + 1) * t.fragsize))
                << "data fragment " << i << " of " << t.length;
        }
        for (int row = 9; row < 12; row++) {
            EXPECT_EQ(e.fragments[row], referenceParity(c.ctx, e.fragments, row))
                << "parity " << row << " of " << t.length;
        }
    }
}

TEST(ReedSolomon, DecodesFromEveryPatternOfUpToThreeMissing) {
    Context c;
    for (size_t length : {size_t{4608}, size_t{1000}, size_t{7}}) {
        Bytes data = randomBytes(length, 7);
        test::Encoded e = encode(c.ctx, data);
        std::vector<Bytes> original = e.fragments;
        Bytes expected = padded(data, 9, e.fragsize);
        int patterns = 0;
        // All 4096 subsets of 12 fragments are walked, and only those of at most three are
        // decoded.
        for (uint32_t missing = 0; missing < (1u << 12); missing++) {
            if (__builtin_popcount(missing) > 3) continue;
            patterns++;
            bool ok = false;
            int outlen = -1;
            Bytes out = decode(c.ctx, e.fragments, missing, &ok, &outlen);
            ASSERT_TRUE(ok) << "missing " << missing;
            ASSERT_EQ(outlen, 9 * e.fragsize);
            ASSERT_EQ(out, expected) << "missing " << missing << " length " << length;
            // Decoding must leave the caller's fragments untouched, since the same set is reused
            // for every pattern.
            ASSERT_EQ(e.fragments, original) << "fragments changed, missing " << missing;
        }
        // 1 + 12 + C(12,2) + C(12,3) subsets.
        EXPECT_EQ(patterns, 1 + 12 + 66 + 220);
    }
}

TEST(ReedSolomon, FourMissingFails) {
    Context c;
    test::Encoded e = encode(c.ctx, randomBytes(4608, 1));
    // Data fragments 0 to 3, data fragment 8 with all parity, and fragments 0, 3, 6 and 9; each
    // leaves eight.
    for (uint32_t missing : {0xFu, 0xF00u, 0x249u}) {
        bool ok = true;
        int outlen = -1;
        testing::internal::CaptureStderr();
        decode(c.ctx, e.fragments, missing, &ok, &outlen);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Only 8 fragments -- need 9.  Sorry\n");
        EXPECT_FALSE(ok);
        EXPECT_EQ(outlen, 0);
    }
}

TEST(ReedSolomon, RefusesBadLengths) {
    Context c;
    Bytes data(64, 1);
    int fragsize = 77;
    testing::internal::CaptureStderr();
    // A negative length, null data with a nonzero length, and a null context each give nullptr.
    EXPECT_EQ(rs_encode(c.ctx, data.data(), -1, &fragsize), nullptr);
    EXPECT_EQ(rs_encode(c.ctx, nullptr, 10, &fragsize), nullptr);
    EXPECT_EQ(rs_encode(nullptr, data.data(), 10, &fragsize), nullptr);
    std::vector<unsigned char*> frags(12, data.data());
    int outlen = 5;
    // INT_MAX / 9 + 1 would make an output longer than an int can say.
    for (int size : {-1, INT_MAX / 9 + 1, INT_MAX}) {
        // outlen starts at 5, and each refusal must set it to 0.
        EXPECT_EQ(rs_decode(c.ctx, frags.data(), size, &outlen), nullptr) << size;
        EXPECT_EQ(outlen, 0);
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid arguments"), std::string::npos);
}

TEST(ReedSolomon, EmptyInputGivesValidEmptyFragments) {
    Context c;
    int fragsize = -1;
    // Empty input with null data is valid: twelve zero-length fragments, each non-null, which the
    // caller frees along with the array.
    unsigned char** frags = rs_encode(c.ctx, nullptr, 0, &fragsize);
    ASSERT_NE(frags, nullptr);
    EXPECT_EQ(fragsize, 0);
    for (int i = 0; i < 12; i++) EXPECT_NE(frags[i], nullptr) << i;
    unsigned char* kept = frags[4];
    // A null fragment marks it missing; its buffer is kept aside and put back so all twelve are
    // freed.
    frags[4] = nullptr;
    int outlen = -1;
    unsigned char* out = rs_decode(c.ctx, frags, 0, &outlen);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(outlen, 0);
    free(out);
    frags[4] = kept;
    for (int i = 0; i < 12; i++) free(frags[i]);
    free(frags);
}

TEST(ReedSolomon, OneDataFragmentIsCopiedToEveryFragment) {
    Context mirror(1, 2, 16);  // k = 1: every fragment is a copy of the data
    ASSERT_NE(mirror.ctx, nullptr);
    Bytes data = randomBytes(33, 3);
    test::Encoded e = encode(mirror.ctx, data);
    for (const Bytes& f : e.fragments) EXPECT_EQ(f, data);
    bool ok = false;
    // 0b011 drops two of the three copies, and the remaining one alone rebuilds the data.
    EXPECT_EQ(decode(mirror.ctx, e.fragments, 0b011, &ok), data);
    EXPECT_TRUE(ok);
}

TEST(ReedSolomon, FourThreadsOnOneContextGiveTheSerialResult) {
    Context c;
    std::vector<Bytes> inputs;
    std::vector<std::vector<Bytes>> serial;
    for (uint32_t i = 0; i < 16; i++) {
        inputs.push_back(randomBytes(4608 + i * 37, i));
        serial.push_back(encode(c.ctx, inputs.back()).fragments);
    }
    std::vector<std::vector<std::vector<Bytes>>> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; round++) {
                for (size_t i = 0; i < inputs.size(); i++) {
                    test::Encoded e = encode(c.ctx, inputs[i]);
                    bool ok = false;
                    // Each call drops fragment i % 12 and fragment t, one or two fragments, within
                    // the three a context can lose.
                    Bytes back = decode(c.ctx, e.fragments, 1u << (i % 12) | 1u << t, &ok);
                    // A failed or wrong decode clears the fragments so the comparison with serial
                    // fails; later rounds likewise clear any entry that differs from round 0.
                    if (!ok || back != padded(inputs[i], 9, e.fragsize)) e.fragments.clear();
                    if (round == 0)
                        results[t].push_back(e.fragments);
                    else if (results[t][i] != e.fragments)
                        results[t][i].clear();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; t++) EXPECT_EQ(results[t], serial) << "thread " << t;
}

}  // namespace
}  // namespace tavi
