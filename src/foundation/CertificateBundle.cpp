/*
 * Loads PEM text from memory into an OpenSSL certificate store. addTo reads every PEM block
 * through a memory BIO and adds the certificates among them. count runs addTo against a throwaway
 * store, so it learns how many certificates the text holds without touching any real store.
 */
#include "foundation/CertificateBundle.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace tavi {

size_t CertificateBundle::addTo(x509_store_st* store, std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return 0;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    size_t added = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
        X509* certificate = sk_X509_INFO_value(infos, i)->x509;
        // Entries that carry no certificate, such as a lone key or CRL, are skipped, and a
        // certificate the store refuses is not counted.
        if (certificate && X509_STORE_add_cert(store, certificate) == 1) ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    // A bundle that ends in text other than a certificate leaves an error behind.
    ERR_clear_error();
    return added;
}

size_t CertificateBundle::count(std::string_view pem) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  &X509_STORE_free);
    return store ? addTo(store.get(), pem) : 0;
}

}  // namespace tavi
