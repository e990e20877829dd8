/*
 * Plays one scripted exchange over a single loopback TLS connection on a background thread. serve
 * waits for that connection in 50 ms slices so that the destructor can stop it. For each step it
 * reads the client's lines or counted block, then writes the answer. A failed read or write cuts
 * the script short, but the ending chosen in end_ still follows: close with the TLS goodbye,
 * reset, or silence until destruction.
 */
#include "transfer/ScriptedKorvelPeer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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

bool readCountedBlock(SSL* ssl) {
    std::string count;
    char c;
    for (;;) {
        if (SSL_read(ssl, &c, 1) != 1) return false;
        if (c == '\n') break;
        count += c;
    }
    // A count line that does not begin with digits gives 0, so nothing more is read; larger counts
    // are drained at most 4096 bytes a read.
    for (long long left = std::atoll(count.c_str()); left > 0;) {
        char block[4096];
        int n = SSL_read(ssl, block, static_cast<int>(std::min<long long>(left, sizeof block)));
        if (n <= 0) return false;
        left -= n;
    }
    return true;
}

void setCork(int fd, bool on) {
    int value = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

bool readStep(SSL* ssl, int lines) {
    // The kCountedBlock sentinel is negative, so it cannot be taken for a line count.
    return lines == ScriptedKorvelPeer::kCountedBlock ? readCountedBlock(ssl)
                                                      : readLines(ssl, lines);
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
    // Stopped before any client connected: there is no connection to end.
    if (fd < 0) return;
    SSL* ssl = SSL_new(listener_.context());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        for (size_t step = 0; step < script_.size(); ++step) {
            const auto& [lines, answer] = script_[step];
            if (!readStep(ssl, lines)) break;
            // The last answer and the goodbye leave in one segment, so the
            // client finds the end of the connection right behind the answer.
            if (end_ == End::Close && step + 1 == script_.size()) setCork(fd, true);
            if (!answer.empty() &&
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0)
                break;
        }
        // Silent, but still there: only the client's own time limits end its wait.
        while (end_ == End::Stall && !stopping_)
            std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
        if (end_ == End::Close) {
            SSL_shutdown(ssl);
            // Clearing the cork after SSL_shutdown sends the held answer and the close_notify
            // alert together.
            setCork(fd, false);
        }
    }
    if (end_ == End::Reset) {
        // A linger time of zero makes close drop unsent data and send a TCP reset instead of the
        // normal close. This is applied even when the handshake failed.
        linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    SSL_free(ssl);
    close(fd);
}

}  // namespace tavi::test
