#pragma once

#include <cstdint>
#include <string>

namespace tavi::test {

// A listening TCP socket on 127.0.0.1 with a port the kernel chose; -1 on failure.
int listenOnLoopback(uint16_t& port);
// The next connection, or -1 when none arrived within the wait.
int acceptWithin(int listener, int waitMs);
int connectToLoopback(uint16_t port);
// Reads up to and including the blank line that ends an HTTP head; "" on failure.
std::string readHttpHead(int fd);

}  // namespace tavi::test
