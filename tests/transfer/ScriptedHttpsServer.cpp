/*
 * Runs a loopback TLS server on its own thread that handles one connection at a time. serve polls
 * accept in 50 ms slices so that the destructor's stopping_ flag ends it. answer completes the
 * handshake, records the request head under the mutex that requests() also takes, and writes the
 * scripted reply before the socket is closed.
 */
#include "transfer/ScriptedHttpsServer.h"

#include <unistd.h>

#include "transfer/LoopbackSocket.h"

namespace tavi::test {

namespace {

std::string readHead(SSL* ssl) {
    std::string head;
    char c;
    // One byte at a time, so nothing past the blank line is consumed; the head is cut off at 64
    // KiB.
    while (head.size() < 65536 && SSL_read(ssl, &c, 1) == 1) {
        head.push_back(c);
        if (head.ends_with("\r\n\r\n")) break;
    }
    return head;
}

}  // namespace

std::string httpResponse(const std::string& status, const std::string& headers,
                         const std::string& body) {
    // headers is pasted in unchanged, so each of its lines must end in CRLF; httpResponse("200
    // OK", "", "hi") gives a head carrying Content-Length: 2.
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

ScriptedHttpsServer::ScriptedHttpsServer(const std::filesystem::path& certificate,
                                         const std::filesystem::path& key,
                                         std::vector<std::optional<std::string>> script)
    : listener_(certificate, key), script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
}

ScriptedHttpsServer::~ScriptedHttpsServer() {
    stopping_ = true;
    thread_.join();
}

std::vector<std::string> ScriptedHttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedHttpsServer::serve() {
    size_t served = 0;
    while (!stopping_) {
        int fd = acceptWithin(listener_.fd(), 50);
        if (fd < 0) continue;
        // The index stops at the script's last entry: with two entries, the third and later
        // connections get entry 1, and an empty script answers none.
        answer(fd, script_.empty() ? std::nullopt : script_[std::min(served, script_.size() - 1)]);
        ++served;
        close(fd);
    }
}

void ScriptedHttpsServer::answer(int fd, const std::optional<std::string>& response) {
    SSL* ssl = SSL_new(listener_.context());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        auto head = readHead(ssl);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        if (response) {
            SSL_write(ssl, response->data(), static_cast<int>(response->size()));
            SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
}

}  // namespace tavi::test
