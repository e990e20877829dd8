#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavi {

// Lower-case hexadecimal, two digits per byte.
std::string hexOf(const uint8_t* bytes, size_t length);
std::string sha1Hex(std::string_view data);
std::string sha256Hex(std::string_view data);
// Compares two texts in time independent of where they differ (password digests).
bool sameSecret(std::string_view a, std::string_view b);
bool isLowerHex(std::string_view text, size_t length);

// Incremental SHA-1 over streamed fragment data.
class Sha1Stream {
  public:
    Sha1Stream();
    ~Sha1Stream();
    Sha1Stream(const Sha1Stream&) = delete;
    Sha1Stream& operator=(const Sha1Stream&) = delete;

    void update(const void* data, size_t length);
    std::string finalHex();

  private:
    EVP_MD_CTX* context_;
};

}  // namespace tavi
