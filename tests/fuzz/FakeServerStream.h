#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "transfer/KorvelClient.h"

namespace tavi::fuzz {

// The peer of the fake TlsSocket (FakeTlsSocket.cpp, linked in place of the real one): one
// connection whose server sends `bytes` in reads of at most `pieceSize` bytes (at least 1),
// then, once the client has found nothing more to read, closes. Whatever the client writes is taken and dropped. A connection attempt after the
// first is rejected, so a client never retries. Not thread-safe: one fuzz input at a time.
void setServerStream(std::string_view bytes, size_t pieceSize);

// A client of a server stream made from a fuzz input: its first byte sets how many bytes each
// socket read delivers (0: a whole socket read), the rest is what the server sends. The client
// waits only once the stream has ended: a pause of a microsecond, and enough of them that a
// line is never given up on before the stream has been read. Nothing for an empty input.
std::unique_ptr<KorvelClient> clientOfServerStream(const uint8_t* data, size_t size);

}  // namespace tavi::fuzz
