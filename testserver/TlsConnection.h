#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavi {

// One accepted TLS connection with a read buffer for lines and counted blocks.
// A drop limit closes the connection once that many bytes have crossed it in
// one direction (a fault that tests use to cut an upload or a download short).
class TlsConnection {
  public:
    // Takes ownership of both; the TLS handshake is done by accept().
    TlsConnection(int fd, SSL* ssl);
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    bool accept();
    // A line without its line feed; false at the end of the connection or on a
    // line longer than maxLength.
    bool readLine(std::string& line, size_t maxLength = 1 << 20);
    bool readExact(size_t length, std::string& out);
    // Hands exactly `length` bytes to the sink in pieces; false when the
    // connection ends first or the sink refuses.
    bool readInto(uint64_t length, const std::function<bool(const char*, size_t)>& sink);
    bool write(std::string_view data);
    void close();
    // Closes as a server ends a refused request: the answer already written goes out and what
    // the client still sends is read and dropped for a while, since closing with unread input
    // resets the connection and the client would lose the answer.
    void closeAfterDraining();
    bool isOpen() const { return open_; }

    void setDropLimits(int64_t afterReceived, int64_t afterSent);
    // Whether a drop limit closed the connection.
    bool wasDropped() const { return dropped_; }

  private:
    bool fill();
    bool writeAll(std::string_view data);

    int fd_;
    SSL* ssl_;
    bool open_ = true;
    std::string buffer_;
    size_t start_ = 0;
    uint64_t received_ = 0;
    uint64_t sent_ = 0;
    int64_t dropAfterReceived_ = -1;
    int64_t dropAfterSent_ = -1;
    bool dropped_ = false;
};

}  // namespace tavi
