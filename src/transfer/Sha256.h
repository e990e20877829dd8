#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavi {

// An incremental SHA-256 digest (OpenSSL), written as 64 lower-case hexadecimal digits: the
// form in which the account service announces an update file's digest. One thread at a time.
class Sha256 {
  public:
    static constexpr size_t kHexLength = 64;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t length);
    // The digest of everything given so far; the object is then spent.
    std::string hexDigest();

    // The digest of the regular file at `path`, read without following a symbolic link;
    // nothing when it cannot be opened or read.
    static std::optional<std::string> hexDigestOfFile(const std::string& path);
    // `text` as a digest in this form when it is 64 hexadecimal digits of either case
    // (lower-cased); nothing otherwise.
    static std::optional<std::string> normalizedHexDigest(std::string_view text);

  private:
    EVP_MD_CTX* context_;
};

}  // namespace tavi
