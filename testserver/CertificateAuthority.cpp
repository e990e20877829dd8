/*
 * Builds a throwaway PKI for one server run. A fresh P-256 key signs a self-issued CA certificate,
 * and a second key gets a server certificate signed by that CA, with every host as a DNS name. The
 * constructor writes both certificates and the server key as PEM files, then loads the server
 * certificate, its key and the CA into a TLS context that lives until destruction. The CA's
 * private key is never written, so nothing outside this object can issue further certificates
 * under it.
 */
#include "CertificateAuthority.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tavi {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// Thirty days, counted from creation.
constexpr long kValidSeconds = 30L * 24 * 3600;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key generation");
    return key;
}

// The issuer is set in the context because an "authority key identifier" value such as
// "keyid:always" copies the issuer's subject key identifier; an unparsable value throws.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Certificate newCertificate(EVP_PKEY* key, const std::string& commonName) {
    Certificate cert(X509_new(), &X509_free);
    // Value 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 128-bit serial a positive DER INTEGER.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past lets a peer whose clock runs up to an hour behind accept the
    // certificate at once.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    return cert;
}

void writePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "cannot write PEM file");
    // The mode is set before the key bytes are written, so the key file is never readable by
    // others while it holds the key.
    if (key) ::fchmod(fileno(file), 0600);
    bool ok = key ? PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr)
                  : PEM_write_X509(file, cert);
    // The file is closed before the check, so a failed write does not leak the handle.
    std::fclose(file);
    check(ok, "PEM write");
}

}  // namespace

CertificateAuthority::CertificateAuthority(const std::filesystem::path& folder,
                                           const std::vector<std::string>& hosts,
                                           const std::string& name)
    : folder_(folder) {
    std::filesystem::create_directories(folder_);
    Key caKey = newKey();
    Certificate ca = newCertificate(caKey.get(), name);
    // The CA certificate is self-issued: its issuer name is its own subject name.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's authority key identifier below is taken from this value.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "CA signature");

    Key serverKey = newKey();
    // The CN falls back to "localhost" when no host is given; clients go by the DNS names added
    // below.
    Certificate server = newCertificate(serverKey.get(), hosts.empty() ? "localhost" : hosts[0]);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    std::string names;
    // For hosts {"a", "b"}, this builds "DNS:a,DNS:b".
    for (const auto& host : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + host;
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_subject_alt_name, names);
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "server signature");

    writePem(caPath(), ca.get(), nullptr);
    writePem(folder_ / "server.pem", server.get(), nullptr);
    writePem(folder_ / "server-key.pem", nullptr, serverKey.get());

    context_ = SSL_CTX_new(TLS_server_method());
    check(context_ != nullptr, "TLS context");
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    // The CA is sent along in the handshake chain. It is duplicated because the context takes
    // ownership of extra chain certificates, while `ca` frees its own copy on return.
    check(SSL_CTX_use_certificate(context_, server.get()) == 1 &&
              SSL_CTX_use_PrivateKey(context_, serverKey.get()) == 1 &&
              SSL_CTX_add_extra_chain_cert(context_, X509_dup(ca.get())) == 1,
          "TLS context certificate");
}

// Copying is deleted, so this object is the context's only owner.
CertificateAuthority::~CertificateAuthority() {
    SSL_CTX_free(context_);
}

}  // namespace tavi
