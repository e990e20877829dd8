#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transfer/LoopbackTlsListener.h"

namespace tavi::test {

// A loopback HTTPS server that answers its connections, one after the other, with scripted
// responses and records each request head. A missing response (nullopt) closes the
// connection without an answer; connections past the script get its last entry.
class ScriptedHttpsServer {
  public:
    ScriptedHttpsServer(const std::filesystem::path& certificate, const std::filesystem::path& key,
                        std::vector<std::optional<std::string>> script);
    ~ScriptedHttpsServer();
    ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
    ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;

    uint16_t port() const { return listener_.port(); }
    std::vector<std::string> requests() const;

  private:
    void serve();
    void answer(int fd, const std::optional<std::string>& response);

    LoopbackTlsListener listener_;
    std::vector<std::optional<std::string>> script_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// An HTTP response with that status line, extra header lines and body.
std::string httpResponse(const std::string& status, const std::string& headers = {},
                         const std::string& body = {});

}  // namespace tavi::test
