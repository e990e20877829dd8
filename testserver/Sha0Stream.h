#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavi {

// Incremental SHA-0 (the first Secure Hash Standard digest, before SHA-1
// added the rotation to its message schedule), by which clients name the
// contents they upload. The server has its own so that a fault in the
// client's digest cannot pass unnoticed. One object per digest, one thread
// at a time; finalHex() ends it and starts a fresh digest.
class Sha0Stream {
  public:
    Sha0Stream();

    void update(const void* data, size_t length);
    // Forty lower-case hexadecimal digits.
    std::string finalHex();

  private:
    void reset();
    void compress(const uint8_t* block);

    std::array<uint32_t, 5> state_;
    std::array<uint8_t, 64> pending_;
    size_t pendingLength_ = 0;
    uint64_t totalLength_ = 0;
};

}  // namespace tavi
