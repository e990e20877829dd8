/*
 * Loads the certificate chain and PEM key into a TLS server context, then opens the loopback
 * listener. On either failure the context is freed here before throwing, because a throwing
 * constructor never reaches the destructor. The destructor closes the socket and frees the
 * context.
 */
#include "transfer/LoopbackTlsListener.h"

#include <unistd.h>

#include <stdexcept>

#include "transfer/LoopbackSocket.h"

namespace tavi::test {

LoopbackTlsListener::LoopbackTlsListener(const std::filesystem::path& certificate,
                                         const std::filesystem::path& key) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_ || SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context_);
        throw std::runtime_error("cannot load the test certificate");
    }
    listener_ = listenOnLoopback(port_);
    if (listener_ < 0) {
        SSL_CTX_free(context_);
        throw std::runtime_error("cannot listen on loopback");
    }
}

LoopbackTlsListener::~LoopbackTlsListener() {
    close(listener_);
    SSL_CTX_free(context_);
}

}  // namespace tavi::test
