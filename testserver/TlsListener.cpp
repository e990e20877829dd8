/*
 * Runs an accept thread that hands each connection to a worker thread of its own. workers_,
 * guarded by mutex_, records each worker with a done flag that is set when its handler returns.
 * The accept loop reaps finished workers as new connections arrive. stop() wakes the accept call
 * and the open connections by shutting their sockets down, then joins every thread.
 */
#include "TlsListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tavi {

TlsListener::TlsListener(SSL_CTX* context, uint16_t port, Handler handler)
    : context_(context), handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    // With port 0 the kernel picks the port, and getsockname reads it back.
    port_ = ntohs(address.sin_port);
}

TlsListener::~TlsListener() {
    stop();
}

void TlsListener::start() {
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void TlsListener::stop() {
    // exchange lets stop() run only once, so the destructor's call after an explicit stop() does
    // nothing.
    if (stopping_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(fd_);
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) {
        if (!worker.done) ::shutdown(worker.fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.thread.join();
    workers_.clear();
}

void TlsListener::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        // Checked again because accept4 may return a connection after stop() has set the flag.
        if (stopping_) {
            ::close(fd);
            return;
        }
        reapFinished();
        auto& worker = workers_.emplace_back();
        worker.fd = fd;
        // std::list keeps this reference valid while reapFinished erases other workers.
        worker.thread = std::thread([this, &worker, fd] { serve(worker, fd); });
    }
}

void TlsListener::serve(Worker& worker, int fd) {
    {
        TlsConnection connection(fd, SSL_new(context_));
        if (connection.accept()) handler_(connection);
    }
    // Set only after the connection's destructor has closed the socket, so stop() shuts down only
    // sockets still in use.
    worker.done = true;
}

void TlsListener::reapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace tavi
