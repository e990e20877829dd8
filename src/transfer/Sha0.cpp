/*
 * Computes SHA-0 digests incrementally. update() collects bytes in a 64-byte buffer and hands each
 * full block to compress(), which runs 80 unrolled rounds over the five-word chaining state.
 * final() appends the 0x80 marker, zero padding and the 64-bit big-endian bit count, compresses
 * the last one or two blocks, writes the state out big-endian and then resets. state_,
 * totalLength_, buffer_ and bufferLength_ are shared by these steps, so a digest covers exactly
 * the update() calls made since construction, the last reset() or the last final(). hex() uses
 * none of that state.
 */
#include "transfer/Sha0.h"

#include <algorithm>
#include <cstring>

namespace tavi {

namespace {

// Callers pass only 5 or 30, so the right shift by 32 - n always stays below the word width.
inline uint32_t rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// memcpy reads the four bytes without any alignment requirement on p. The byte swap then gives the
// value those bytes hold in big-endian order.
inline uint32_t loadBigEndian(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v);
}

inline void storeBigEndian(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

// The 80 rounds are unrolled over a 16-word ring of schedule words. The only
// difference from SHA-1 is the schedule expansion: no rotation by one.
#define SHA0_W(i) w[(i)&15]
// LOAD is used only for rounds 0–15 and reads word i straight from the block. From round 16 on,
// EXPAND overwrites slot i&15 with w[i-3]^w[i-8]^w[i-14]^w[i-16], because (i+13)&15, (i+8)&15 and
// (i+2)&15 name those slots modulo 16. For example, i=16 reads slots 13, 8, 2 and 0.
#define SHA0_LOAD(i) (SHA0_W(i) = loadBigEndian(p + 4 * (i)))
#define SHA0_EXPAND(i) \
    (SHA0_W(i) = SHA0_W((i) + 13) ^ SHA0_W((i) + 8) ^ SHA0_W((i) + 2) ^ SHA0_W(i))
// e absorbs rotl(a,5), the round function, the constant and the schedule word, and b is rotated by
// 30. The five variables are never shifted; callers pass them in rotated order, so the next
// round's a is this round's e.
#define SHA0_ROUND(a, b, c, d, e, f, k, x) \
    do {                                   \
        e += rotl(a, 5) + (f) + (k) + (x); \
        b = rotl(b, 30);                   \
    } while (0)
// F1 picks each bit from c or d by b, F2 is the parity of the three, and F3 is their majority. F2
// serves both rounds 20–39 and rounds 60–79.
#define SHA0_F1(b, c, d) (d ^ (b & (c ^ d)))
#define SHA0_F2(b, c, d) (b ^ c ^ d)
#define SHA0_F3(b, c, d) ((b & c) | (d & (b | c)))
#define R0(a, b, c, d, e, i) SHA0_ROUND(a, b, c, d, e, SHA0_F1(b, c, d), 0x5a827999u, SHA0_LOAD(i))
#define R1(a, b, c, d, e, i) \
    SHA0_ROUND(a, b, c, d, e, SHA0_F1(b, c, d), 0x5a827999u, SHA0_EXPAND(i))
#define R2(a, b, c, d, e, i) \
    SHA0_ROUND(a, b, c, d, e, SHA0_F2(b, c, d), 0x6ed9eba1u, SHA0_EXPAND(i))
#define R3(a, b, c, d, e, i) \
    SHA0_ROUND(a, b, c, d, e, SHA0_F3(b, c, d), 0x8f1bbcdcu, SHA0_EXPAND(i))
#define R4(a, b, c, d, e, i) \
    SHA0_ROUND(a, b, c, d, e, SHA0_F2(b, c, d), 0xca62c1d6u, SHA0_EXPAND(i))
// Five rounds rotate the roles of the working variables back to the start.
#define FIVE(R, i)             \
    R(a, b, c, d, e, (i));     \
    R(e, a, b, c, d, (i) + 1); \
    R(d, e, a, b, c, (i) + 2); \
    R(c, d, e, a, b, (i) + 3); \
    R(b, c, d, e, a, (i) + 4)

// Handles count consecutive 64-byte blocks from p; a count of 0 leaves state untouched. Round 15
// is written out alone because it is the last to load a word, while rounds 16–19 expand the
// schedule with F1 (R1). That split does not line up with a group of five. Round 15 takes
// (a,b,c,d,e), since 15 is a multiple of five.
void Sha0::compress(uint32_t state[5], const uint8_t* p, size_t count) {
    for (; count > 0; --count, p += kBlockLength) {
        uint32_t w[16];
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        FIVE(R0, 0);
        FIVE(R0, 5);
        FIVE(R0, 10);
        R0(a, b, c, d, e, 15);
        R1(e, a, b, c, d, 16);
        R1(d, e, a, b, c, 17);
        R1(c, d, e, a, b, 18);
        R1(b, c, d, e, a, 19);
        FIVE(R2, 20);
        FIVE(R2, 25);
        FIVE(R2, 30);
        FIVE(R2, 35);
        FIVE(R3, 40);
        FIVE(R3, 45);
        FIVE(R3, 50);
        FIVE(R3, 55);
        FIVE(R4, 60);
        FIVE(R4, 65);
        FIVE(R4, 70);
        FIVE(R4, 75);
        // Feed-forward: the block's result is added to the chaining value, not substituted for it.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#undef FIVE
#undef R4
#undef R3
#undef R2
#undef R1
#undef R0
#undef SHA0_F3
#undef SHA0_F2
#undef SHA0_F1
#undef SHA0_ROUND
#undef SHA0_EXPAND
#undef SHA0_LOAD
#undef SHA0_W

// Loads the initial chaining values and empties the length count and the buffer. Both the
// constructor and final() call this, so an object is always ready for a new message.
void Sha0::reset() {
    state_[0] = 0x67452301u;
    state_[1] = 0xefcdab89u;
    state_[2] = 0x98badcfeu;
    state_[3] = 0x10325476u;
    state_[4] = 0xc3d2e1f0u;
    totalLength_ = 0;
    bufferLength_ = 0;
}

// Between calls bufferLength_ stays below 64. A partly filled buffer is topped up first, then
// whole blocks are compressed directly from the caller's memory, and fewer than 64 bytes are kept.
// For example, with 60 buffered and len 100: 4 bytes complete the buffer and it is compressed, 96
// bytes give one direct block, and 32 bytes are buffered.
void Sha0::update(const void* data, size_t len) {
    if (len == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    totalLength_ += len;
    if (bufferLength_ > 0) {
        size_t take = std::min(len, kBlockLength - bufferLength_);
        std::memcpy(buffer_ + bufferLength_, p, take);
        bufferLength_ += take;
        p += take;
        len -= take;
        // Returning here is correct because take was all of len, so nothing is left to process.
        if (bufferLength_ < kBlockLength) return;
        compress(state_, buffer_, 1);
        bufferLength_ = 0;
    }
    size_t blocks = len / kBlockLength;
    compress(state_, p, blocks);
    p += blocks * kBlockLength;
    len -= blocks * kBlockLength;
    std::memcpy(buffer_, p, len);
    bufferLength_ = len;
}

Sha0::Digest Sha0::final() {
    // The length field counts bits of all input since the reset, modulo 2^64.
    uint64_t bitLength = totalLength_ * 8;
    // Before this line bufferLength_ is at most 63, so the marker always fits.
    buffer_[bufferLength_++] = 0x80;
    // The marker and the eight length bytes must share a block. With 56–63 bytes buffered they
    // cannot, so padding spills into a second block. For example, 60 buffered becomes 61 with the
    // marker: 3 zero bytes finish that block, then a block of 56 zeros plus the length follows.
    if (bufferLength_ > kBlockLength - 8) {
        std::memset(buffer_ + bufferLength_, 0, kBlockLength - bufferLength_);
        compress(state_, buffer_, 1);
        bufferLength_ = 0;
    }
    std::memset(buffer_ + bufferLength_, 0, kBlockLength - 8 - bufferLength_);
    storeBigEndian(buffer_ + kBlockLength - 8, static_cast<uint32_t>(bitLength >> 32));
    storeBigEndian(buffer_ + kBlockLength - 4, static_cast<uint32_t>(bitLength));
    compress(state_, buffer_, 1);

    Digest out;
    // The digest is the five state words in big-endian order, 20 bytes in all.
    for (int i = 0; i < 5; ++i) storeBigEndian(out.data() + 4 * i, state_[i]);
    reset();
    return out;
}

Sha0::Digest Sha0::digest(const void* data, size_t len) {
    Sha0 sha;
    sha.update(data, len);
    return sha.final();
}

// Each byte becomes its high nibble then its low nibble, so 20 bytes give 40 characters.
std::string Sha0::hex(const Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(2 * digest.size(), '0');
    for (size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return text;
}

}  // namespace tavi
