#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavi::test {

// A loopback HTTP proxy that answers every CONNECT by tunnelling to one fixed loopback
// port, whatever host was asked for, and records each request head it received.
class ConnectProxy {
  public:
    explicit ConnectProxy(uint16_t targetPort);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    uint16_t port() const { return port_; }
    std::vector<std::string> requests() const;

  private:
    void serve();
    void tunnel(int client);

    uint16_t targetPort_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace tavi::test
