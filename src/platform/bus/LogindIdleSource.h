#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavi {

// The user's idle time as systemd-logind keeps it for the machine's sessions: 0 while a
// session is in use (IdleHint false), otherwise the time since IdleSinceHintMonotonic (since
// boot when logind never saw input). Nothing when logind cannot be asked: no system bus, no
// logind, no answer within the time-out.
class LogindIdleSource {
  public:
    static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(2);

    // Asks over a connection of its own, so any thread may call it.
    static std::optional<int64_t> idleNanoseconds(std::chrono::milliseconds timeout = kTimeout);
    // Makes GetSecondsIdle ask logind first, before the terminals' access times.
    static void install();
};

}  // namespace tavi
