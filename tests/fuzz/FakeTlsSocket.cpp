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
        // Closing at once would drop what the client holds unread, as a real close does.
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
