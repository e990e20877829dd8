#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "erasure/reed_solomon.h"

namespace tavi::test {

using Bytes = std::vector<uint8_t>;

inline Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(byte(gen));
    return out;
}

// The fragments of one rs_encode call, copied out of the library's buffers.
struct Encoded {
    std::vector<Bytes> fragments;
    int fragsize = -1;
    bool ok = false;
};

inline Encoded encodeWith(decltype(&rs_encode) encode, rs* ctx, const Bytes& data) {
    Encoded e;
    unsigned char** frags = encode(ctx, data.data(), static_cast<int>(data.size()), &e.fragsize);
    if (frags == nullptr) return e;
    e.ok = true;
    for (int i = 0; i < ctx->k + ctx->m; i++) {
        e.fragments.emplace_back(frags[i], frags[i] + e.fragsize);
        std::free(frags[i]);
    }
    std::free(frags);
    return e;
}

inline Encoded encode(rs* ctx, const Bytes& data) {
    return encodeWith(rs_encode, ctx, data);
}

// Decodes with the fragments whose bit is set in `missing` left out; `ok`
// tells whether rs_decode returned a buffer.
inline Bytes decode(rs* ctx, std::vector<Bytes>& fragments, uint32_t missing, bool* ok,
                    int* outlen = nullptr) {
    std::vector<unsigned char*> ptrs;
    for (size_t i = 0; i < fragments.size(); i++) {
        ptrs.push_back(missing & (1u << i) ? nullptr : fragments[i].data());
    }
    int size = 0;
    int fragsize = fragments.empty() ? 0 : static_cast<int>(fragments[0].size());
    unsigned char* out = rs_decode(ctx, ptrs.data(), fragsize, &size);
    if (outlen != nullptr) *outlen = size;
    *ok = out != nullptr;
    if (out == nullptr) return {};
    Bytes result(out, out + size);
    std::free(out);
    return result;
}

// The data padded with zeros to k * fragsize, as a decode returns it.
inline Bytes padded(const Bytes& data, int k, int fragsize) {
    Bytes out = data;
    out.resize(static_cast<size_t>(k) * fragsize, 0);
    return out;
}

}  // namespace tavi::test
