// TlsSocket without the network: the storage protocol's readers fed from memory.
#include <algorithm>

#include "fuzz/FakeServerStream.h"
#include "transfer/TlsSocket.h"

namespace tavi {

namespace {

struct ServerStream {
    std::string_view bytes;
    size_t position = 0;
    size_t pieceSize = 1;
    bool connectionMade = false;
    // The client has seen that nothing more is coming for now; the next read finds the close.
    bool drained = false;
};
ServerStream stream;

// isOpen() looks at the TLS object; nothing here ever dereferences it.
char openMarker;

}  // namespace

void fuzz::setServerStream(std::string_view bytes, size_t pieceSize) {
    stream = {bytes, 0, std::max<size_t>(pieceSize, 1), false, false};
}

std::unique_ptr<KorvelClient> fuzz::clientOfServerStream(const uint8_t* data, size_t size) {
    if (size == 0) return nullptr;
    setServerStream({reinterpret_cast<const char*>(data) + 1, size - 1},
                    data[0] == 0 ? KorvelClient::kSocketReadSize : data[0]);
    auto client = std::make_unique<KorvelClient>("https://korvel.invalid:443",
                                                 "ann@example.invalid", "secret", "m1");
    KorvelClientTimings timings;
    timings.pauseSeconds = 0.000001;
    timings.pauseLimit = 1000000;
    timings.giveUpSeconds = 0;
    client->setTimings(timings);
    return client;
}

TlsSocket::~TlsSocket() {
    close();
}

TlsSocket::ConnectResult TlsSocket::connect(const std::string&, uint16_t, const std::string&,
                                            const std::string&, int,
                                            const std::function<bool()>&) {
    if (stream.connectionMade) return ConnectResult::Rejected;
    stream.connectionMade = true;
    ssl_ = reinterpret_cast<ssl_st*>(&openMarker);
    peerAddress_ = "127.0.0.1";
    return ConnectResult::Connected;
}

TlsSocket::Io TlsSocket::read(uint8_t* buffer, size_t length, size_t& count) {
    count = 0;
    if (stream.position == stream.bytes.size()) {
        // The end comes after a read that found nothing, as over a network, so the
        // client also waits once at the end of the stream.
        if (stream.drained) return Io::Closed;
        stream.drained = true;
        return Io::WouldBlockRead;
    }
    count = std::min({length, stream.pieceSize, stream.bytes.size() - stream.position});
    std::copy_n(stream.bytes.data() + stream.position, count, buffer);
    stream.position += count;
    return Io::Done;
}

TlsSocket::Io TlsSocket::write(const uint8_t*, size_t length, size_t& count) {
    count = length;
    return Io::Done;
}

bool TlsSocket::waitFor(Io, int) const {
    return true;
}

void TlsSocket::close() {
    ssl_ = nullptr;
}

}  // namespace tavi
