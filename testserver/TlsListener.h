#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "TlsConnection.h"

namespace tavi {

// Accepts TLS connections on a loopback port (0: one the kernel chooses) and
// serves each on a thread of its own until stop().
class TlsListener {
  public:
    using Handler = std::function<void(TlsConnection&)>;

    TlsListener(SSL_CTX* context, uint16_t port, Handler handler);
    ~TlsListener();
    TlsListener(const TlsListener&) = delete;
    TlsListener& operator=(const TlsListener&) = delete;

    uint16_t port() const { return port_; }
    void start();
    // Closes the listening socket and every open connection, then waits for
    // their threads.
    void stop();

  private:
    struct Worker {
        std::thread thread;
        int fd;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void serve(Worker& worker, int fd);
    void reapFinished();

    SSL_CTX* context_;
    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::list<Worker> workers_;
    std::mutex mutex_;
};

}  // namespace tavi
