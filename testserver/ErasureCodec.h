#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavi {

// The 9+3 Reed-Solomon code of uploaded contents, computed with ISA-L rather
// than with the client's codec, so that a fault shared by the client's
// encoder and decoder cannot pass. The field is GF(2^8) with the polynomial
// 0x11D; the generator is the systematic dispersal matrix derived from the
// 12 x 9 Vandermonde matrix (element (i, j) = i^j): rows 0..8 are the
// identity, rows 9..11 the parity coefficients.
//
// The code is linear position by position, so a fragment file of many blocks
// can be checked or rebuilt in pieces of any length. Objects are immutable
// after construction and may be shared between threads. Never use this class
// in a program that also loads the client's erasure library: both export
// gf_invert_matrix, and the one loaded first would serve both.
class ErasureCodec {
  public:
    static constexpr int kData = 9;
    static constexpr int kParity = 3;
    static constexpr int kFragments = kData + kParity;
    using Matrix = std::array<uint8_t, kFragments * kData>;

    // Rebuilds from the nine fragments numbered in `sources` (ascending, each
    // 0..11, all different). Throws std::invalid_argument otherwise.
    explicit ErasureCodec(const std::array<int, kData>& sources);
    // The codec of the nine data fragments.
    ErasureCodec();

    // Row-major, 12 rows of 9 coefficients.
    static const Matrix& dispersalMatrix();

    // The nine data fragments from the nine source fragments, `length` bytes each.
    void rebuildData(const uint8_t* const sources[kData], uint8_t* const data[kData],
                     size_t length) const;
    // The three parity fragments of nine data fragments.
    static void encodeParity(const uint8_t* const data[kData], uint8_t* const parity[kParity],
                             size_t length);

  private:
    std::array<int, kData> sources_;
    // ISA-L's expanded multiplication tables of the decoding matrix (empty
    // when the sources are the data fragments themselves).
    std::vector<uint8_t> decodeTables_;
};

}  // namespace tavi
