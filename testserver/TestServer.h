/*
 * Declares the server object that owns both listeners and everything their handlers reach through
 * the captured this pointer.
 */
#pragma once

#include <memory>

#include "AccountStore.h"
#include "CertificateAuthority.h"
#include "ContentStore.h"
#include "ServerOptions.h"
#include "TlsListener.h"
#include "VeskService.h"

namespace tavi {

// Both services on their loopback ports, with their stores and certificates.
class TestServer {
  public:
    explicit TestServer(ServerOptions options);

    uint16_t korvelPort() const { return korvel_->port(); }
    uint16_t veskPort() const { return vesk_->port(); }
    void start();
    void stop();

  private:
    ServerOptions options_;
    std::unique_ptr<CertificateAuthority> authority_;
    std::unique_ptr<AccountStore> accounts_;
    std::unique_ptr<ContentStore> contents_;
    std::unique_ptr<VeskService> veskService_;
    // The listeners are declared last, so they are destroyed first, and their destructors stop the
    // handler threads before the stores those threads use go away.
    std::unique_ptr<TlsListener> korvel_;
    std::unique_ptr<TlsListener> vesk_;
};

}  // namespace tavi
