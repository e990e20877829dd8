// Blowfish is only reachable through libcrypto's deprecated low-level API.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "transfer/Encrypter.h"

#include <endian.h>
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"

namespace tavi {

namespace {

constexpr size_t kBlockSize = 8;
// Blocks enciphered side by side: of 2, 3, 4, 6 and 8, eight were the fastest here (x86-64).
constexpr size_t kLanes = 8;
constexpr char kDecryptError[] = "DecryptError";
constexpr char kNotAligned[] = "Data is not aligned on block boundary - is it encrypted?";
constexpr char kInvalidPadding[] = "Invalid padding, possibly the wrong key";

// Wipes the plain bytes before the error leaves.
[[noreturn]] void throwInvalidPadding(Bytes& output) {
    OPENSSL_cleanse(output.data(), output.size());
    throw QVRException(kDecryptError, kInvalidPadding);
}

void removePadding(Bytes& output) {
    if (output.empty()) throwInvalidPadding(output);
    uint8_t count = output.back();
    if (count == 0 || count > kBlockSize) throwInvalidPadding(output);
    bool intact = std::all_of(output.end() - count, output.end(),
                              [count](uint8_t byte) { return byte == count; });
    if (!intact) throwInvalidPadding(output);
    OPENSSL_cleanse(output.data() + output.size() - count, count);
    output.resize(output.size() - count);
}

uint32_t loadWord(const uint8_t* at) {
    uint32_t word;
    std::memcpy(&word, at, 4);
    return be32toh(word);
}

void storeWord(uint8_t* at, uint32_t value) {
    const uint32_t word = htobe32(value);
    std::memcpy(at, &word, 4);
}

// Blowfish's block function on libcrypto's key schedule, for Count blocks at once. The 16
// rounds of one block depend on each other and each waits on four S-box loads; the blocks of
// ECB do not depend on each other, so their rounds interleaved keep the load units busy. The
// lane loops are unrolled so that the compiler keeps each lane in a register rather than
// making vector code, which would only shuffle the S-box indices in and out. Deciphering runs
// the same rounds with the P-array reversed. Each block is read whole before it is written,
// so in may equal out.
template <bool Decrypt, size_t Count>
void cipherLanes(const BF_KEY& key, const uint8_t* in, uint8_t* out) {
    auto p = [&key](int round) { return key.P[Decrypt ? BF_ROUNDS + 1 - round : round]; };
    const BF_LONG* s = key.S;
    auto f = [s](uint32_t x) -> uint32_t {
        return ((s[x >> 24] + s[0x100 | ((x >> 16) & 0xff)]) ^ s[0x200 | ((x >> 8) & 0xff)]) +
               s[0x300 | (x & 0xff)];
    };
    uint32_t left[Count];
    uint32_t right[Count];
#pragma GCC unroll 8
    for (size_t lane = 0; lane < Count; ++lane) {
        left[lane] = loadWord(in + lane * kBlockSize) ^ p(0);
        right[lane] = loadWord(in + lane * kBlockSize + 4);
    }
    for (int round = 1; round <= BF_ROUNDS; round += 2) {
#pragma GCC unroll 8
        for (size_t lane = 0; lane < Count; ++lane) right[lane] ^= p(round) ^ f(left[lane]);
#pragma GCC unroll 8
        for (size_t lane = 0; lane < Count; ++lane) left[lane] ^= p(round + 1) ^ f(right[lane]);
    }
#pragma GCC unroll 8
    for (size_t lane = 0; lane < Count; ++lane) {
        storeWord(out + lane * kBlockSize, right[lane] ^ p(BF_ROUNDS + 1));
        storeWord(out + lane * kBlockSize + 4, left[lane]);
    }
}

template <bool Decrypt>
void cipherAllBlocks(const BF_KEY& key, const uint8_t* in, uint8_t* out, size_t count) {
    const size_t grouped = count - count % kLanes;
    for (size_t i = 0; i < grouped; i += kLanes) {
        cipherLanes<Decrypt, kLanes>(key, in + i * kBlockSize, out + i * kBlockSize);
    }
    for (size_t i = grouped; i < count; ++i) {
        cipherLanes<Decrypt, 1>(key, in + i * kBlockSize, out + i * kBlockSize);
    }
}

}  // namespace

Encrypter::Encrypter(const Bytes& key) : key_(std::make_unique<BF_KEY>()) {
    if (key.empty()) throw std::invalid_argument("Blowfish key is empty");
    // The schedule uses at most 72 key bytes; more would only overflow the int.
    int length = static_cast<int>(std::min<size_t>(key.size(), (BF_ROUNDS + 2) * 4));
    BF_set_key(key_.get(), length, key.data());
}

Encrypter::~Encrypter() {
    OPENSSL_cleanse(key_.get(), sizeof(BF_KEY));
}

int64_t Encrypter::paddedSizeForSize(int64_t size) {
    return size - size % static_cast<int64_t>(kBlockSize) + static_cast<int64_t>(kBlockSize);
}

std::optional<Bytes> Encrypter::encryptData(const Bytes& data, bool pad) const {
    return encryptData(data, pad, false);
}

std::optional<Bytes> Encrypter::encryptData(const Bytes& data, bool pad, bool decrypt) const {
    size_t length = data.size();
    size_t remainder = length % kBlockSize;
    if (decrypt && remainder != 0) {
        QVRLogInfo("Data is not an even multiple of %d bytes on decrypt",
                   static_cast<int>(kBlockSize));
        throw QVRException(kDecryptError, kNotAligned);
    }
    if (!decrypt && !pad && remainder != 0) {
        QVRLog("Padding not requested but data is not an even multiple of %d bytes",
               static_cast<int>(kBlockSize));
        return std::nullopt;
    }
    size_t padCount = (!decrypt && pad) ? kBlockSize - remainder : 0;

    Bytes output(length + padCount);
    size_t wholeBlocks = length / kBlockSize;
    cipherBlocks(data.data(), output.data(), wholeBlocks, decrypt);
    if (padCount > 0) {
        uint8_t last[kBlockSize];
        std::memset(last, static_cast<int>(padCount), kBlockSize);
        // Empty data has no buffer to copy from, not even zero bytes.
        if (remainder > 0) std::memcpy(last, data.data() + wholeBlocks * kBlockSize, remainder);
        cipherBlocks(last, output.data() + wholeBlocks * kBlockSize, 1, false);
        OPENSSL_cleanse(last, sizeof last);
    }
    if (decrypt && pad) removePadding(output);
    return output;
}

void Encrypter::cipherBlocks(const uint8_t* in, uint8_t* out, size_t count, bool decrypt) const {
    if (decrypt) {
        cipherAllBlocks<true>(*key_, in, out, count);
    } else {
        cipherAllBlocks<false>(*key_, in, out, count);
    }
}

}  // namespace tavi
