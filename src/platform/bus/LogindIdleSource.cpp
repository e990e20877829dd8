/*
 * Turns systemd-logind's idle hints into nanoseconds of idle time. Each query opens a fresh
 * system-bus connection, so no state is shared between calls. install registers that query as the
 * program's idle-time source.
 */
#include "platform/bus/LogindIdleSource.h"

#include <sdbus-c++/sdbus-c++.h>
#include <time.h>

#include "foundation/QVRLog.h"
#include "foundation/SystemInformation.h"

namespace tavi {

namespace {

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kManagerInterface[] = "org.freedesktop.login1.Manager";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

template <typename T>
T property(sdbus::IProxy& logind, const char* name, std::chrono::milliseconds timeout) {
    sdbus::Variant value;
    logind.callMethod("Get")
        .onInterface(kPropertiesInterface)
        .withTimeout(timeout)
        .withArguments(std::string(kManagerInterface), std::string(name))
        .storeResultsTo(value);
    return value.get<T>();
}

// Microseconds on CLOCK_MONOTONIC, the clock logind gives IdleSinceHintMonotonic in, so the two
// values subtract directly.
int64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

std::optional<int64_t> LogindIdleSource::idleNanoseconds(std::chrono::milliseconds timeout) {
    try {
        auto connection = sdbus::createSystemBusConnection();
        auto logind = sdbus::createProxy(*connection, kLogindName, kLogindPath);
        // A false IdleHint answers 0, not nullopt: logind was asked and the session is in use.
        if (!property<bool>(*logind, "IdleHint", timeout)) return 0;
        auto since = static_cast<int64_t>(
            property<uint64_t>(*logind, "IdleSinceHintMonotonic", timeout));
        // Worked: now 5,000,000 µs and since 3,500,000 µs give 1,500,000 µs, times 1000 is
        // 1,500,000,000 ns (1.5 s). A since later than now clamps to 0.
        return std::max<int64_t>(0, monotonicMicroseconds() - since) * 1000;
    } catch (const sdbus::Error& e) {
        QVRLogDebug("No idle time from logind: %s", e.getMessage().c_str());
        return std::nullopt;
    }
}

void LogindIdleSource::install() {
    // The lambda passes no time-out, so every query uses the default kTimeout.
    setIdleNanosecondsSource([] { return idleNanoseconds(); });
}

}  // namespace tavi
