/*
 * Builds the systematic 12 × 9 dispersal matrix once from a Vandermonde matrix, then expands it
 * into ISA-L multiplication tables and runs ec_encode_data over them. Parity encoding uses tables
 * of the matrix's three parity rows, shared by every caller. Each codec object keeps its own
 * tables for the inverse of the 9 × 9 submatrix its source fragments pick out. Both paths go
 * through multiply, which feeds the buffers to ISA-L in pieces. The matrix and parity tables are
 * function-local statics built on first use, and decode tables are only read after the
 * constructor.
 */
#include "ErasureCodec.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <stdexcept>

namespace tavi {

namespace {

// ec_init_tables writes 32 bytes per matrix coefficient, so the tables of an r × 9 matrix take 32
// · 9 · r bytes.
constexpr size_t kTableBytesPerCoefficient = 32;

ErasureCodec::Matrix makeDispersalMatrix() {
    constexpr int k = ErasureCodec::kData;
    constexpr int rows = ErasureCodec::kFragments;
    // Vandermonde: element (i, j) = i^j, with 0^0 = 1.
    uint8_t vandermonde[rows * k];
    for (int i = 0; i < rows; ++i) {
        // Starting at 1 makes column 0 all ones, row 0 included, so row 0 is 1,0,…,0 and row 1 is
        // all ones.
        uint8_t power = 1;
        for (int j = 0; j < k; ++j) {
            vandermonde[i * k + j] = power;
            power = gf_mul(power, static_cast<uint8_t>(i));
        }
    }
    // Column operations that make the top square the identity amount to
    // multiplying by the top square's inverse.
    uint8_t top[k * k], inverse[k * k];
    std::copy(vandermonde, vandermonde + k * k, top);
    // The evaluation points 0..8 are distinct, so the top square is invertible and this throw
    // marks an impossible state, not bad input.
    if (gf_invert_matrix(top, inverse, k) != 0) throw std::logic_error("singular Vandermonde");
    ErasureCodec::Matrix matrix{};
    // Multiplying V by the inverse of its top square turns rows 0..8 into the identity, so data
    // fragments are stored unchanged. Any nine rows of a Vandermonde matrix with distinct points
    // are invertible, and so are any nine rows of the product.
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < k; ++j) {
            uint8_t sum = 0;
            // Addition in GF(2^8) is XOR, so the dot product accumulates with ^=.
            for (int t = 0; t < k; ++t) sum ^= gf_mul(vandermonde[i * k + t], inverse[t * k + j]);
            matrix[i * k + j] = sum;
        }
    }
    return matrix;
}

const std::vector<uint8_t>& parityTables() {
    static const std::vector<uint8_t> tables = [] {
        auto matrix = ErasureCodec::dispersalMatrix();
        std::vector<uint8_t> t(kTableBytesPerCoefficient * ErasureCodec::kData *
                               ErasureCodec::kParity);
        // Only rows 9..11 are expanded, starting 81 coefficients into the matrix, which gives
        // tables for three outputs.
        ec_init_tables(ErasureCodec::kData, ErasureCodec::kParity,
                       matrix.data() + ErasureCodec::kData * ErasureCodec::kData, t.data());
        return t;
    }();
    return tables;
}

// ISA-L takes lengths as int and pointers without const; it only reads the sources.
void multiply(const std::vector<uint8_t>& tables, int outputs, const uint8_t* const in[],
              uint8_t* const out[], size_t length) {
    // ec_encode_data takes the length as int, so each call gets at most 2^30 bytes and the
    // pointers advance by `done` between calls.
    constexpr size_t kPiece = 1 << 30;
    const uint8_t* from[ErasureCodec::kData];
    // Sized for nine because outputs is either kParity or kData.
    uint8_t* to[ErasureCodec::kData];
    for (size_t done = 0; done < length; done += kPiece) {
        size_t n = std::min(kPiece, length - done);
        for (int i = 0; i < ErasureCodec::kData; ++i) from[i] = in[i] + done;
        for (int i = 0; i < outputs; ++i) to[i] = out[i] + done;
        ec_encode_data(static_cast<int>(n), ErasureCodec::kData, outputs,
                       const_cast<uint8_t*>(tables.data()), const_cast<uint8_t**>(from), to);
    }
}

}  // namespace

const ErasureCodec::Matrix& ErasureCodec::dispersalMatrix() {
    static const Matrix matrix = makeDispersalMatrix();
    return matrix;
}

// Sources 0..8 reach the early return in the delegated constructor, so no decode tables are built.
ErasureCodec::ErasureCodec() : ErasureCodec({0, 1, 2, 3, 4, 5, 6, 7, 8}) {}

ErasureCodec::ErasureCodec(const std::array<int, kData>& sources) : sources_(sources) {
    for (int i = 0; i < kData; ++i) {
        // Requiring strict ascent also rejects duplicates, so {0,1,2,3,4,5,6,7,7} fails at i = 8.
        if (sources[i] < 0 || sources[i] >= kFragments || (i > 0 && sources[i] <= sources[i - 1])) {
            throw std::invalid_argument("fragment numbers must ascend within 0..11");
        }
    }
    // Nine strictly ascending numbers whose last is 8 can only be 0..8.
    if (sources[kData - 1] == kData - 1) return;  // the data fragments themselves
    const auto& matrix = dispersalMatrix();
    uint8_t chosen[kData * kData], inverse[kData * kData];
    for (int i = 0; i < kData; ++i) {
        // Fragment sources[i] is row sources[i] of the matrix times the data, so the inverse of
        // these stacked rows maps the sources back to the data.
        std::copy_n(matrix.begin() + sources[i] * kData, kData, chosen + i * kData);
    }
    if (gf_invert_matrix(chosen, inverse, kData) != 0) {
        throw std::invalid_argument("these fragments cannot rebuild the data");
    }
    decodeTables_.resize(kTableBytesPerCoefficient * kData * kData);
    ec_init_tables(kData, kData, inverse, decodeTables_.data());
}

void ErasureCodec::rebuildData(const uint8_t* const sources[kData], uint8_t* const data[kData],
                               size_t length) const {
    if (decodeTables_.empty()) {
        // With the data fragments as sources, rebuilding is a plain copy.
        for (int i = 0; i < kData; ++i) std::copy_n(sources[i], length, data[i]);
        return;
    }
    multiply(decodeTables_, kData, sources, data, length);
}

void ErasureCodec::encodeParity(const uint8_t* const data[kData], uint8_t* const parity[kParity],
                                size_t length) {
    multiply(parityTables(), kParity, data, parity, length);
}

}  // namespace tavi
