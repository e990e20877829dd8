#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavi {

// Waits for a state that another thread brings about, looking every millisecond; false when it
// has not come after `limit` (a bound for a stuck test, never a measure of speed).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tavi
