/*
 * Small hashing and text helpers built on OpenSSL: lowercase hex encoding, one-shot SHA-1 and
 * SHA-256 in hex, a constant-time secret comparison, a hex-format check, and an incremental SHA-1
 * that owns its EVP context from construction to destruction.
 */
#include "Digest.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace tavi {

namespace {

std::string digestHex(const EVP_MD* md, std::string_view data) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
    return hexOf(out, length);
}

}  // namespace

// The high nibble comes first: byte 0x3c becomes "3c".
std::string hexOf(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

std::string sha1Hex(std::string_view data) {
    return digestHex(EVP_sha1(), data);
}

std::string sha256Hex(std::string_view data) {
    return digestHex(EVP_sha256(), data);
}

bool sameSecret(std::string_view a, std::string_view b) {
    // Unequal lengths answer at once. Equal-length inputs are compared by CRYPTO_memcmp in time
    // that does not depend on where they differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isLowerHex(std::string_view text, size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        // Uppercase digits are rejected, so "ABCD" fails where "abcd" passes.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Sha1Stream::Sha1Stream() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 init failed");
    }
}

Sha1Stream::~Sha1Stream() {
    EVP_MD_CTX_free(context_);
}

void Sha1Stream::update(const void* data, size_t length) {
    EVP_DigestUpdate(context_, data, length);
}

// Call once, after every update; the context is not re-initialised for further use.
std::string Sha1Stream::finalHex() {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, out, &length);
    return hexOf(out, length);
}

}  // namespace tavi
