#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <filesystem>

namespace tavi::test {

// A listening socket on 127.0.0.1 (a port the kernel chose) with the TLS
// server context of a certificate chain and its key. Throws when either
// cannot be made.
class LoopbackTlsListener {
  public:
    LoopbackTlsListener(const std::filesystem::path& certificate,
                        const std::filesystem::path& key);
    ~LoopbackTlsListener();
    LoopbackTlsListener(const LoopbackTlsListener&) = delete;
    LoopbackTlsListener& operator=(const LoopbackTlsListener&) = delete;

    uint16_t port() const { return port_; }
    int fd() const { return listener_; }
    SSL_CTX* context() const { return context_; }

  private:
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
};

}  // namespace tavi::test
