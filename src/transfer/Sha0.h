#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavi {

// SHA-0, the first Secure Hash Standard digest: SHA-1 without the one-bit
// rotation in the message schedule. The server compares whole-upload and
// block digests in this form, and crypto libraries no longer provide it.
class Sha0 {
  public:
    static constexpr size_t kDigestLength = 20;
    using Digest = std::array<uint8_t, kDigestLength>;

    Sha0() { reset(); }

    void update(const void* data, size_t len);
    // Finishes the digest of everything given since the last reset, then
    // starts a fresh one, so one object can digest block after block.
    Digest final();
    void reset();

    static Digest digest(const void* data, size_t len);
    // Lower-case hexadecimal, two digits per byte.
    static std::string hex(const Digest& digest);

  private:
    static constexpr size_t kBlockLength = 64;

    static void compress(uint32_t state[5], const uint8_t* blocks, size_t count);

    uint32_t state_[5];
    uint64_t totalLength_;
    uint8_t buffer_[kBlockLength];
    size_t bufferLength_;
};

}  // namespace tavi
