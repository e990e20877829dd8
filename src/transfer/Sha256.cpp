/*
 * Wraps an OpenSSL EVP SHA-256 context. The constructor allocates and initialises it, update()
 * feeds bytes, and hexDigest() finalises it into lower-case hexadecimal through
 * lowerCaseHexString. The static helpers digest a regular file in 64 KiB reads and check and
 * lower-case a digest text.
 */
#include "transfer/Sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "foundation/DataAdditions.h"

namespace tavi {

// If allocation or initialisation fails, the context is freed and bad_alloc is thrown, so a
// constructed object always holds an initialised context.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
}

void Sha256::update(const void* data, size_t length) {
    EVP_DigestUpdate(context_, data, length);
}

std::string Sha256::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    return lowerCaseHexString(digest, length);
}

std::optional<std::string> Sha256::hexDigestOfFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    Sha256 digest;
    // fstat on the open descriptor checks the same file that is then read; only regular files are
    // digested.
    bool good = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[65536];
    while (good) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is retried; any other read error ends the loop with good false.
            good = errno == EINTR;
            continue;
        }
        digest.update(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!good) return std::nullopt;
    return digest.hexDigest();
}

std::optional<std::string> Sha256::normalizedHexDigest(std::string_view text) {
    // The length is checked before the characters. For example, 64 digits with "AB" give "ab",
    // while 63 digits or a 'g' give nothing.
    if (text.size() != kHexLength) return std::nullopt;
    std::string digest;
    for (char c : text) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        digest += c;
    }
    return digest;
}

}  // namespace tavi
