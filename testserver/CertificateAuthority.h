#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavi {

// A fresh certificate authority and one server certificate for the given host
// names, written as PEM files (ca.pem, server.pem, server-key.pem) into a
// folder, and the TLS context that serves with them.
class CertificateAuthority {
  public:
    // `name` is the CA's common name: two authorities of one name are told apart only by
    // their key identifiers.
    CertificateAuthority(const std::filesystem::path& folder,
                         const std::vector<std::string>& hosts,
                         const std::string& name = "tavi-testserver CA");
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    SSL_CTX* serverContext() const { return context_; }
    std::filesystem::path caPath() const { return folder_ / "ca.pem"; }

  private:
    std::filesystem::path folder_;
    SSL_CTX* context_ = nullptr;
};

}  // namespace tavi
