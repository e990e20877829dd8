/*
 * connect() resolves the address and opens a non-blocking TCP connection to the first result that
 * answers. It then runs the TLS client handshake with chain verification and a host-name check.
 * Both phases wait through pollSliced, which asks the cancel callback between polls of at most 100
 * ms. Afterwards read() and write() each make one non-blocking SSL call, and classify() maps the
 * outcome to Io; the caller then uses waitFor() for the direction reported. fd_, ctx_ and ssl_ are
 * owned together and released by close(), which connect() calls first and after any failure.
 */
#include "transfer/TlsSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "foundation/CertificateBundle.h"
#include "foundation/QVRLog.h"

namespace tavi {

namespace {

// This is the longest single poll wait, so a cancel is noticed within about this long.
constexpr int kSliceMs = 100;

// The steady clock keeps deadlines unaffected by changes to the wall clock.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A peer that closes while we write must show as a failed write, not end the process.
void ignoreBrokenPipes() {
    // call_once installs the process-wide SIGPIPE ignore once, however many sockets on however
    // many threads connect.
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// Polls fd for events in slices so a cancel is seen; answers true when ready.
bool pollSliced(int fd, short events, int timeoutMs, const std::function<bool()>& cancelled) {
    // The deadline is absolute and each poll waits min(left, 100). For example, a 250 ms timeout
    // gives polls of 100, 100 and 50, then false. EINTR is retried; other poll errors give false.
    // Any returned event counts as ready, error or hang-up included, and the caller learns the
    // real outcome from SO_ERROR or the SSL call.
    int64_t deadline = nowMs() + timeoutMs;
    while (!cancelled()) {
        int64_t left = deadline - nowMs();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kSliceMs)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

}  // namespace

TlsSocket::~TlsSocket() {
    close();
}

TlsSocket::ConnectResult TlsSocket::connect(const std::string& address, uint16_t port,
                                            const std::string& host,
                                            const std::string& caCertificates, int timeoutMs,
                                            const std::function<bool()>& cancelled) {
    // Closing first means a reconnect releases whatever an earlier connection held.
    close();
    ignoreBrokenPipes();
    if (!openTcp(address, port, timeoutMs, cancelled)) {
        close();
        // cancelled() is asked again to tell a cancel apart from an unreachable peer.
        return cancelled() ? ConnectResult::Cancelled : ConnectResult::Unreachable;
    }
    auto result = handshake(host, caCertificates, timeoutMs, cancelled);
    if (result != ConnectResult::Connected) close();
    return result;
}

bool TlsSocket::openTcp(const std::string& address, uint16_t port, int timeoutMs,
                        const std::function<bool()>& cancelled) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // AF_UNSPEC lets the resolver return both IPv4 and IPv6 addresses; the port goes in as a
    // decimal service string.
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool connected = false;
    // Addresses are tried in resolver order until one connects. Each try may wait up to timeoutMs,
    // so the total wait grows with the number of addresses.
    for (addrinfo* ai = found; ai && !connected; ai = ai->ai_next) {
        fd_ = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       ai->ai_protocol);
        if (fd_ < 0) continue;
        int rc = ::connect(fd_, ai->ai_addr, ai->ai_addrlen);
        // A non-blocking connect normally fails with EINPROGRESS. Writability then means the
        // attempt finished, and SO_ERROR tells whether it succeeded. An immediate success skips
        // the wait. A timeout leaves rc non-zero, so that socket is closed.
        if (rc != 0 && errno == EINPROGRESS && pollSliced(fd_, POLLOUT, timeoutMs, cancelled)) {
            int soError = 0;
            socklen_t len = sizeof(soError);
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &len);
            rc = soError == 0 ? 0 : -1;
        }
        if (rc == 0) {
            char text[INET6_ADDRSTRLEN] = "";
            getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0,
                        NI_NUMERICHOST);
            // The numeric form of the address actually connected, as peerAddress() reports it.
            peerAddress_ = text;
            connected = true;
        } else {
            ::close(fd_);
            fd_ = -1;
        }
    }
    freeaddrinfo(found);
    return connected;
}

TlsSocket::ConnectResult TlsSocket::handshake(const std::string& host,
                                              const std::string& caCertificates, int timeoutMs,
                                              const std::function<bool()>& cancelled) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Every setup failure is Rejected (final) rather than Unreachable.
    if (!ctx_) return ConnectResult::Rejected;
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // With no PEM text, the system's default trust store is used. Otherwise setup continues only
    // if CertificateBundle::addTo reports more than zero certificates added.
    bool trusted = caCertificates.empty()
                       ? SSL_CTX_set_default_verify_paths(ctx_) == 1
                       : CertificateBundle::addTo(SSL_CTX_get_cert_store(ctx_), caCertificates) > 0;
    ssl_ = trusted ? SSL_new(ctx_) : nullptr;
    // SSL_set1_host makes verification require a certificate naming host, and the same name goes
    // out as SNI. On failure ssl_ and ctx_ stay set, and connect() frees them through close().
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_set1_host(ssl_, host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
        QVRLogError("Could not set up TLS for %s", host.c_str());
        ERR_clear_error();
        return ConnectResult::Rejected;
    }
    // Partial writes let write() report fewer bytes than asked. A moving write buffer lets a retry
    // after WouldBlockWrite pass the same bytes from another address.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The handshake gets its own timeoutMs deadline, counted from here and not from the start of
    // connect().
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        // The queue is cleared so that SSL_get_error and ERR_peek_error see only this call's
        // errors.
        ERR_clear_error();
        int rc = SSL_connect(ssl_);
        if (rc == 1) return ConnectResult::Connected;
        int reason = SSL_get_error(ssl_, rc);
        // Only WANT_READ and WANT_WRITE lead to a wait; every other reason ends the handshake.
        short events = reason == SSL_ERROR_WANT_READ    ? POLLIN
                       : reason == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                        : 0;
        if (events == 0) {
            long verify = SSL_get_verify_result(ssl_);
            // A connection cut during the handshake is worth another try; a peer
            // that failed verification or broke the protocol is not.
            bool cut = verify == X509_V_OK &&
                       (reason == SSL_ERROR_SYSCALL || reason == SSL_ERROR_ZERO_RETURN ||
                        (reason == SSL_ERROR_SSL &&
                         ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING));
            QVRLogError("TLS handshake with %s failed: %s", host.c_str(),
                        verify != X509_V_OK ? X509_verify_cert_error_string(verify)
                        : cut               ? "connection lost"
                                            : "protocol error");
            ERR_clear_error();
            // A cut connection is reported as retryable Unreachable; a verification or protocol
            // failure is final.
            return cut ? ConnectResult::Unreachable : ConnectResult::Rejected;
        }
        int64_t left = deadline - nowMs();
        // A timeout and a cancel both stop here, and cancelled() decides which one is reported.
        if (left <= 0 || !pollSliced(fd_, events, static_cast<int>(left), cancelled))
            return cancelled() ? ConnectResult::Cancelled : ConnectResult::Unreachable;
    }
}

// SSL_get_error reads the thread's error queue, so every call that it
// classifies starts with an empty queue: an error left by other OpenSSL use on
// this thread would otherwise turn a harmless "would block" into a failure.
TlsSocket::Io TlsSocket::classify(int result, size_t& count) {
    // A positive result is the byte count transferred.
    if (result > 0) {
        count = static_cast<size_t>(result);
        return Io::Done;
    }
    count = 0;
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return Io::WouldBlockRead;
        case SSL_ERROR_WANT_WRITE:
            return Io::WouldBlockWrite;
        case SSL_ERROR_ZERO_RETURN:
            return Io::Closed;
        case SSL_ERROR_SSL: {
            // A peer that closes without the TLS goodbye has still just closed.
            unsigned long reason = ERR_peek_error();
            ERR_clear_error();
            // An unexpected end of input is treated as a close, and lastError_ is left unchanged.
            if (ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return Io::Closed;
            const char* text = ERR_reason_error_string(reason);
            lastError_ = text ? text : "TLS error";
            return Io::Failed;
        }
        case SSL_ERROR_SYSCALL:
            // errno 0 with SSL_ERROR_SYSCALL means the connection ended without a system error.
            lastError_ = errno != 0 ? std::strerror(errno) : "connection ended";
            ERR_clear_error();
            return Io::Failed;
        default:
            lastError_ = "TLS error";
            ERR_clear_error();
            return Io::Failed;
    }
}

TlsSocket::Io TlsSocket::read(uint8_t* buffer, size_t length, size_t& count) {
    // count is zeroed so every result except Done reports 0 bytes. Without ssl_ the socket was
    // never connected or has been closed.
    count = 0;
    if (!ssl_) return Io::Closed;
    ERR_clear_error();
    // OpenSSL takes the length as an int.
    return classify(SSL_read(ssl_, buffer, static_cast<int>(length)), count);
}

TlsSocket::Io TlsSocket::write(const uint8_t* buffer, size_t length, size_t& count) {
    count = 0;
    if (!ssl_) return Io::Closed;
    ERR_clear_error();
    return classify(SSL_write(ssl_, buffer, static_cast<int>(length)), count);
}

// Makes a single poll with no slicing or cancel check. Any Io other than WouldBlockWrite waits for
// readability. Both a timeout and a poll error give false.
bool TlsSocket::waitFor(Io io, int timeoutMs) const {
    if (fd_ < 0) return false;
    pollfd p{fd_, static_cast<short>(io == Io::WouldBlockWrite ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

// Handles are nulled or set to -1 after release, so the destructor and repeated calls release
// nothing twice. The session is freed before its context. peerAddress_ and lastError_ are kept.
void TlsSocket::close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
}

}  // namespace tavi
