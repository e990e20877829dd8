#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace tavi {

// One TLS 1.2+ connection over a non-blocking TCP socket. The peer's chain is
// verified against the CA certificates given in PEM form (the system's trusted
// roots when none are) and its certificate must name the host asked for; SNI
// names it too.
class TlsSocket {
  public:
    enum class ConnectResult {
        Connected,
        Unreachable,  // name, route or TCP failure, or the connection cut during the
                      // TLS handshake: worth retrying
        Rejected,     // the peer could not be verified or broke the TLS protocol: final
        Cancelled
    };
    enum class Io { Done, WouldBlockRead, WouldBlockWrite, Closed, Failed };

    TlsSocket() = default;
    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    // Connects to address:port and verifies the peer as `host`. Waits at most
    // timeoutMs, asking `cancelled` every 100 ms.
    ConnectResult connect(const std::string& address, uint16_t port, const std::string& host,
                          const std::string& caCertificates, int timeoutMs,
                          const std::function<bool()>& cancelled);
    bool isOpen() const { return ssl_ != nullptr; }
    int fd() const { return fd_; }
    // The numeric address connected to ("" before).
    const std::string& peerAddress() const { return peerAddress_; }
    // Why the last read or write failed (Io::Failed), for the log.
    const std::string& lastError() const { return lastError_; }

    // Done with `count` > 0 bytes; WouldBlock* with nothing to read yet.
    Io read(uint8_t* buffer, size_t length, size_t& count);
    // Done with `count` bytes taken (maybe fewer than length).
    Io write(const uint8_t* buffer, size_t length, size_t& count);
    // Waits until the socket is ready for `io` (a WouldBlock* value) or timeoutMs passed.
    bool waitFor(Io io, int timeoutMs) const;
    void close();

  private:
    bool openTcp(const std::string& address, uint16_t port, int timeoutMs,
                 const std::function<bool()>& cancelled);
    ConnectResult handshake(const std::string& host, const std::string& caCertificates,
                            int timeoutMs, const std::function<bool()>& cancelled);
    Io classify(int result, size_t& count);

    int fd_ = -1;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::string peerAddress_;
    std::string lastError_;
};

}  // namespace tavi
