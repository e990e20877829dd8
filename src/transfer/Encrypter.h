#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/Bytes.h"

struct bf_key_st;

namespace tavi {

// Blowfish in ECB mode with a padding of 1 to 8 bytes, each carrying the pad
// count. Immutable after construction, so one instance may serve any thread.
class Encrypter {
  public:
    // The whole key is given to the key schedule (at most 72 bytes count).
    // An empty key has no schedule: std::invalid_argument.
    explicit Encrypter(const Bytes& key);
    // Wipes the key schedule.
    ~Encrypter();
    Encrypter(const Encrypter&) = delete;
    Encrypter& operator=(const Encrypter&) = delete;

    // size - size % 8 + 8: padding always adds 1 to 8 bytes.
    static int64_t paddedSizeForSize(int64_t size);

    std::optional<Bytes> encryptData(const Bytes& data, bool pad) const;
    // Encrypting unaligned data without padding: nullopt. Decrypting throws
    // QVRException "DecryptError" for unaligned data and, with padding, for
    // a padding that does not check out (an empty input included). A
    // chunked decryption passes pad only with its last chunk.
    std::optional<Bytes> encryptData(const Bytes& data, bool pad, bool decrypt) const;

    // Enciphers (or deciphers) count whole 8-byte blocks from in to out.
    void cipherBlocks(const uint8_t* in, uint8_t* out, size_t count, bool decrypt) const;

  private:
    std::unique_ptr<bf_key_st> key_;
};

}  // namespace tavi
