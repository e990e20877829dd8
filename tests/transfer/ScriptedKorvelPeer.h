#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transfer/LoopbackTlsListener.h"

namespace tavi::test {

// A storage-server stand-in on loopback for answers tavi-testserver does not
// give: it accepts one TLS connection and plays a script, each step reading
// that many lines from the client (or one counted block) and then writing its
// answer, if any; after the last step it ends the connection at once, with
// the TLS goodbye (sent together with the last answer) or a TCP reset, or
// holds it open silently until destroyed.
class ScriptedKorvelPeer {
  public:
    using Step = std::pair<int, std::string>;  // lines to read, then the answer
    enum class End { Close, Reset, Stall };
    // In place of a line count: a line holding a byte count, then that many
    // bytes (the file list of a backup, a fragment's size line and data).
    static constexpr int kCountedBlock = -1;

    ScriptedKorvelPeer(const std::filesystem::path& certificate, const std::filesystem::path& key,
                       std::vector<Step> script, End end = End::Close);
    ~ScriptedKorvelPeer();
    ScriptedKorvelPeer(const ScriptedKorvelPeer&) = delete;
    ScriptedKorvelPeer& operator=(const ScriptedKorvelPeer&) = delete;

    uint16_t port() const { return listener_.port(); }

  private:
    void serve();

    LoopbackTlsListener listener_;
    std::vector<Step> script_;
    End end_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tavi::test
