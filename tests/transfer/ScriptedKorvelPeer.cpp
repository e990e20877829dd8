#include "transfer/ScriptedKorvelPeer.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transfer/LoopbackSocket.h"

namespace tavi::test {

namespace {

constexpr int kSliceMs = 50;

bool readLines(SSL* ssl, int lines) {
    char c;
    while (lines > 0) {
        if (SSL_read(ssl, &c, 1) != 1) return false;
        if (c == '\n') --lines;
    }
    return true;
}

}  // namespace

ScriptedKorvelPeer::ScriptedKorvelPeer(const std::filesystem::path& certificate,
                                       const std::filesystem::path& key, std::vector<Step> script,
                                       End end)
    : listener_(certificate, key), script_(std::move(script)), end_(end) {
    thread_ = std::thread([this] { serve(); });
}

ScriptedKorvelPeer::~ScriptedKorvelPeer() {
    stopping_ = true;
    thread_.join();
}

void ScriptedKorvelPeer::serve() {
    int fd = -1;
    while (!stopping_ && fd < 0) fd = acceptWithin(listener_.fd(), kSliceMs);
    if (fd < 0) return;
    SSL* ssl = SSL_new(listener_.context());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        for (const auto& [lines, answer] : script_) {
            if (!readLines(ssl, lines) ||
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) {
                break;
            }
        }
        if (end_ == End::Close) SSL_shutdown(ssl);
    }
    if (end_ == End::Reset) {
        linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    SSL_free(ssl);
    close(fd);
}

}  // namespace tavi::test
