#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "transfer/LoopbackTlsListener.h"

namespace tavi::test {

// A TLS peer on loopback for the client's receive path. It accepts one
// connection, sends `prefix`, then `floodUnit` over and over, as fast as the
// connection takes it, until it is destroyed (with an empty unit it only
// keeps the connection open). The client's reads never have to keep up.
class FloodingTlsPeer {
  public:
    FloodingTlsPeer(const std::filesystem::path& certificate, const std::filesystem::path& key,
                    std::string prefix, std::string floodUnit);
    ~FloodingTlsPeer();
    FloodingTlsPeer(const FloodingTlsPeer&) = delete;
    FloodingTlsPeer& operator=(const FloodingTlsPeer&) = delete;

    uint16_t port() const { return listener_.port(); }
    // Waits until a write of the flood found the connection full, so that the
    // sockets hold all that was sent; answers the bytes of flood sent by then
    // (0 when that did not happen within 30 s).
    size_t waitUntilFull();

  private:
    void serve();
    void flood(SSL* ssl, int fd);
    void noteFull(size_t sent);

    LoopbackTlsListener listener_;
    std::string prefix_;
    std::string floodUnit_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable fullChanged_;
    size_t sentWhenFull_ = 0;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace tavi::test
