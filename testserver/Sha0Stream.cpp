/*
 * Computes SHA-0 incrementally. update gathers input into 64-byte blocks and hands each full block
 * to compress, which folds it into the five-word state. finalHex pads the message, writes the
 * state out big-endian as hex, and resets for the next digest.
 */
#include "Sha0Stream.h"

#include <algorithm>
#include <cstring>

#include "Digest.h"

namespace tavi {

namespace {

// Called only with 5 and 30, so the right shift never reaches 32 bits.
uint32_t rotateLeft(uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

uint32_t bigEndian32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
           uint32_t{bytes[3]};
}

}  // namespace

Sha0Stream::Sha0Stream() {
    reset();
}

void Sha0Stream::reset() {
    state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    pendingLength_ = 0;
    totalLength_ = 0;
}

void Sha0Stream::compress(const uint8_t* block) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = bigEndian32(block + 4 * t);
    // The one difference from SHA-1: no rotation of the expanded words.
    for (int t = 16; t < 80; ++t) w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t next = rotateLeft(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotateLeft(b, 30);
        b = a;
        a = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
}

void Sha0Stream::update(const void* data, size_t length) {
    auto bytes = static_cast<const uint8_t*>(data);
    totalLength_ += length;
    // A partly filled block is topped up first. Example: with 60 bytes pending and 10 given, 4
    // fill it, it is compressed, and 6 stay pending.
    if (pendingLength_ > 0) {
        size_t take = std::min(length, pending_.size() - pendingLength_);
        std::memcpy(pending_.data() + pendingLength_, bytes, take);
        pendingLength_ += take;
        bytes += take;
        length -= take;
        if (pendingLength_ < pending_.size()) return;
        compress(pending_.data());
        pendingLength_ = 0;
    }
    for (; length >= pending_.size(); bytes += pending_.size(), length -= pending_.size()) {
        compress(bytes);
    }
    std::memcpy(pending_.data(), bytes, length);
    pendingLength_ = length;
}

std::string Sha0Stream::finalHex() {
    // Taken before the padding goes through update, which adds the padding's length to
    // totalLength_.
    uint64_t bits = totalLength_ * 8;
    // A one bit, zeros up to 56 bytes into a block, then the length in bits.
    uint8_t tail[72] = {0x80};
    // Example: 10 bytes pending gives 46 bytes of padding, since 10 + 46 + 8 = 64. With 60 pending
    // the message needs a second block: 120 − 60 = 60 bytes, ending at 128. The most is 64 + 8
    // bytes, which fits tail.
    size_t padding = (pendingLength_ < 56 ? 56 : 120) - pendingLength_;
    for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    update(tail, padding + 8);
    uint8_t digest[20];
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
    }
    reset();
    return hexOf(digest, sizeof digest);
}

}  // namespace tavi
