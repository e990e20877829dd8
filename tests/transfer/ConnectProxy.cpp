/*
 * Provides a test CONNECT proxy on a loopback listener. One background thread serves one client at
 * a time: it reads the request head, records it under the mutex, and then either tunnels to the
 * fixed target port or answers 502. The destructor sets the stop flag, which serve() checks
 * between 50 ms accept waits, and joins the thread before closing the listener, so the listener is
 * never closed while in use.
 */
#include "transfer/ConnectProxy.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include "transfer/LoopbackSocket.h"

namespace tavi::test {

namespace {

// write may take less than offered, so it loops. A zero or failed write answers false.
bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
    char buffer[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Relaying ends after 5 seconds without traffic, on a poll failure, or when a read answers 0
    // or an error on either side.
    while (poll(fds, 2, 5000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0 || !writeAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) return;
        }
    }
}

}  // namespace

ConnectProxy::ConnectProxy(uint16_t targetPort) : targetPort_(targetPort) {
    listener_ = listenOnLoopback(port_);
    if (listener_ < 0) throw std::runtime_error("cannot listen on loopback");
    thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
    stopping_ = true;
    thread_.join();
    close(listener_);
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ConnectProxy::serve() {
    while (!stopping_) {
        int client = acceptWithin(listener_, 50);
        if (client < 0) continue;
        tunnel(client);
        close(client);
    }
}

void ConnectProxy::tunnel(int client) {
    auto head = readHttpHead(client);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
    }
    // A request that is not CONNECT, or a target that refuses the connection, both get the 502
    // answer.
    int server = head.starts_with("CONNECT ") ? connectToLoopback(targetPort_) : -1;
    if (server < 0) {
        const std::string refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        writeAll(client, refusal.data(), refusal.size());
        return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (writeAll(client, established.data(), established.size())) relay(client, server);
    close(server);
}

}  // namespace tavi::test
