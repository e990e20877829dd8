#pragma once

#include <cstddef>
#include <string_view>

namespace tavi::fuzz {

// The peer of the fake TlsSocket (FakeTlsSocket.cpp, linked in place of the real one): one
// connection whose server sends `bytes` in reads of at most `pieceSize` bytes (at least 1),
// then, once the client has found nothing more to read, closes. Whatever the client writes is taken and dropped. A connection attempt after the
// first is rejected, so a client never retries. Not thread-safe: one fuzz input at a time.
void setServerStream(std::string_view bytes, size_t pieceSize);

}  // namespace tavi::fuzz
