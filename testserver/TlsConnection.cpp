/*
 * Wraps one socket and its SSL object. Reads go through fill(), which appends decrypted bytes to
 * buffer_, while start_ marks how far the readers have consumed. sent_ and received_ feed the drop
 * limits, and open_ lets every close path act only once.
 */
#include "TlsConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tavi {

TlsConnection::TlsConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
    SSL_set_fd(ssl_, fd_);
}

// close() returns at once when already closed, so only the SSL object and the descriptor are
// released here.
TlsConnection::~TlsConnection() {
    close();
    SSL_free(ssl_);
    ::close(fd_);
}

bool TlsConnection::accept() {
    if (SSL_accept(ssl_) == 1) return true;
    // A failed handshake marks the connection closed, so a later close() skips SSL_shutdown on it.
    open_ = false;
    return false;
}

void TlsConnection::setDropLimits(int64_t afterReceived, int64_t afterSent) {
    dropAfterReceived_ = afterReceived;
    dropAfterSent_ = afterSent;
}

void TlsConnection::close() {
    if (!open_) return;
    open_ = false;
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
}

void TlsConnection::closeAfterDraining() {
    if (!open_) return;
    open_ = false;
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    char sink[16384];
    pollfd readable{fd_, POLLIN, 0};
    // At most 2 s of silence, and at most about 16 MB, whichever comes first.
    for (int reads = 0, idle = 0; reads < 1000 && idle < 20; ++reads) {
        if (::poll(&readable, 1, 100) < 0) break;
        if (readable.revents == 0) {
            ++idle;
            continue;
        }
        // These are raw socket bytes, thrown away without decryption now that SSL_shutdown has
        // been sent.
        if (::read(fd_, sink, sizeof sink) <= 0) break;
        idle = 0;
    }
    ::shutdown(fd_, SHUT_RDWR);
}

bool TlsConnection::fill() {
    if (!open_) return false;
    // Drops the consumed prefix before appending, which is why readLine rebases its scan offset
    // around each call.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    char chunk[16384];
    size_t want = sizeof chunk;
    if (dropAfterReceived_ >= 0) {
        if (received_ >= static_cast<uint64_t>(dropAfterReceived_)) {
            dropped_ = true;
            close();
            return false;
        }
        // Example: with a limit of 100 and 90 bytes received, the read asks for at most 10, so the
        // limit is met exactly and the next call drops.
        want = std::min<uint64_t>(want, dropAfterReceived_ - received_);
    }
    int n = SSL_read(ssl_, chunk, static_cast<int>(want));
    if (n <= 0) {
        close();
        return false;
    }
    received_ += n;
    buffer_.append(chunk, n);
    return true;
}

bool TlsConnection::readLine(std::string& line, size_t maxLength) {
    size_t scanned = start_;
    for (;;) {
        auto nl = buffer_.find('\n', scanned);
        if (nl != std::string::npos) {
            line.assign(buffer_, start_, nl - start_);
            start_ = nl + 1;
            return true;
        }
        if (buffer_.size() - start_ > maxLength) {
            close();
            return false;
        }
        // Keeps the scan position relative to start_ across fill(), which erases the consumed
        // prefix and leaves start_ at 0.
        scanned = buffer_.size() - start_;
        if (!fill()) return false;
        scanned += start_;
    }
}

bool TlsConnection::readExact(size_t length, std::string& out) {
    out.clear();
    out.reserve(length);
    return readInto(length, [&out](const char* data, size_t n) {
        out.append(data, n);
        return true;
    });
}

bool TlsConnection::readInto(uint64_t length,
                             const std::function<bool(const char*, size_t)>& sink) {
    while (length > 0) {
        // Refills only when the buffer is used up, so bytes already buffered by readLine are
        // handed out before any new read.
        if (start_ == buffer_.size() && !fill()) return false;
        size_t n = std::min<uint64_t>(length, buffer_.size() - start_);
        if (!sink(buffer_.data() + start_, n)) return false;
        start_ += n;
        length -= n;
    }
    return true;
}

bool TlsConnection::write(std::string_view data) {
    if (!open_) return false;
    if (dropAfterSent_ >= 0) {
        uint64_t limit = static_cast<uint64_t>(dropAfterSent_);
        // Example: with a limit of 100, 90 bytes sent and 20 to write, room is 10; those 10 go out
        // and the connection drops. A write that fits exactly still succeeds.
        uint64_t room = sent_ >= limit ? 0 : limit - sent_;
        if (room < data.size()) {
            writeAll(data.substr(0, room));
            dropped_ = true;
            close();
            return false;
        }
    }
    return writeAll(data);
}

bool TlsConnection::writeAll(std::string_view data) {
    while (!data.empty()) {
        // Pieces of at most 1 MiB keep the length within SSL_write's int parameter.
        int piece = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
        int n = SSL_write(ssl_, data.data(), piece);
        if (n <= 0) {
            close();
            return false;
        }
        sent_ += n;
        data.remove_prefix(n);
    }
    return true;
}

}  // namespace tavi
