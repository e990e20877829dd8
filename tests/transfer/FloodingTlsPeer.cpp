/*
 * A TLS peer that floods the client with data until the socket buffers are full. The constructor
 * starts a thread that runs serve(), which waits for one connection, completes the TLS handshake,
 * writes the prefix and then hands over to flood(). flood() keeps writing copies of the unit on a
 * non-blocking socket. The first write that would block reports the bytes sent so far to
 * noteFull(), and waitUntilFull() waits under mutex_ for that report. The destructor sets
 * stopping_ and joins the thread, which sees the flag between its waits.
 */
#include "transfer/FloodingTlsPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "transfer/LoopbackSocket.h"

namespace tavi::test {

namespace {

// Bounds each wait for a connection or for room on the socket, so stopping_ is seen within about
// one slice.
constexpr int kSliceMs = 50;

}  // namespace

FloodingTlsPeer::FloodingTlsPeer(const std::filesystem::path& certificate,
                                 const std::filesystem::path& key, std::string prefix,
                                 std::string floodUnit)
    : listener_(certificate, key), prefix_(std::move(prefix)), floodUnit_(std::move(floodUnit)) {
    thread_ = std::thread([this] { serve(); });
}

FloodingTlsPeer::~FloodingTlsPeer() {
    stopping_ = true;
    thread_.join();
}

size_t FloodingTlsPeer::waitUntilFull() {
    std::unique_lock lock(mutex_);
    fullChanged_.wait_for(lock, std::chrono::seconds(30), [this] { return sentWhenFull_ > 0; });
    return sentWhenFull_;
}

void FloodingTlsPeer::serve() {
    int fd = -1;
    while (!stopping_ && fd < 0) fd = acceptWithin(listener_.fd(), kSliceMs);
    // Stopped before any client connected, so there is no connection to free.
    if (fd < 0) return;
    SSL* ssl = SSL_new(listener_.context());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1 &&
        (prefix_.empty() || SSL_write(ssl, prefix_.data(), static_cast<int>(prefix_.size())) > 0)) {
        flood(ssl, fd);
    }
    SSL_free(ssl);
    close(fd);
}

void FloodingTlsPeer::flood(SSL* ssl, int fd) {
    // Non-blocking, so SSL_write answers SSL_ERROR_WANT_WRITE when the buffers are full instead of
    // blocking, which lets the loop note fullness and check stopping_.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Whole units at a time, 16 KiB or more, so the stream stays in step with the unit.
    std::string block = floodUnit_;
    while (!block.empty() && block.size() < 16384) block += floodUnit_;
    // Counts only flood bytes; the prefix is not included.
    size_t sent = 0;
    pollfd p{fd, POLLOUT, 0};
    while (!stopping_) {
        if (block.empty()) {
            // An empty unit only holds the connection open, sleeping one slice at a time.
            poll(nullptr, 0, kSliceMs);
            continue;
        }
        int written = SSL_write(ssl, block.data(), static_cast<int>(block.size()));
        if (written > 0) {
            sent += static_cast<size_t>(written);
            continue;
        }
        // The same block is written again once there is room, as TLS requires.
        if (SSL_get_error(ssl, written) != SSL_ERROR_WANT_WRITE) return;
        noteFull(sent);
        poll(&p, 1, kSliceMs);
    }
}

void FloodingTlsPeer::noteFull(size_t sent) {
    std::lock_guard lock(mutex_);
    // The first nonzero count wins. A zero count, from a first write that already blocked, leaves
    // the slot open for a later call.
    if (sentWhenFull_ > 0) return;
    sentWhenFull_ = sent;
    fullChanged_.notify_all();
}

}  // namespace tavi::test
