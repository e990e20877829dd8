#pragma once

#include <cstddef>
#include <string_view>

struct x509_store_st;

namespace tavi {

// Certificates in PEM form held in memory: a CA bundle read once, with the checks of the file
// that names it, and handed to OpenSSL from memory instead of by its path.
class CertificateBundle {
  public:
    // Adds every certificate of `pem` to `store`; how many were added.
    static size_t addTo(x509_store_st* store, std::string_view pem);
    // How many certificates `pem` holds.
    static size_t count(std::string_view pem);
};

}  // namespace tavi
