/*
 * Checks that LogindIdleSource reads logind's two idle properties from the private bus and turns
 * them into an idle time. A FakeLogind claims logind's name and serves IdleHint and
 * IdleSinceHintMonotonic from fixed values, answering on its own event loop thread, and it lives
 * only within one block of the test. The test covers three cases: no logind at all, an active
 * session whose idle time is zero, and sessions idle since 90 s before now. It then installs the
 * source and reads it back through GetSecondsIdle.
 */
#include "platform/bus/LogindIdleSource.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <time.h>

#include "foundation/SystemInformation.h"
#include "support/PrivateSystemBus.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;

// Lets root own logind's name and send to it, so the fake can register there and be queried.
constexpr char kLogindPolicy[] =
    "<policy user=\"root\"><allow own=\"org.freedesktop.login1\"/>"
    "<allow send_destination=\"org.freedesktop.login1\"/></policy>";

// Microseconds on CLOCK_MONOTONIC, the scale the test uses for IdleSinceHintMonotonic.
uint64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// logind's manager object with the two idle properties.
class FakeLogind {
  public:
    FakeLogind(bool idle, uint64_t idleSince) : idle_(idle), since_(idleSince) {
        connection_ = sdbus::createSystemBusConnection("org.freedesktop.login1");
        object_ = sdbus::createObject(*connection_, "/org/freedesktop/login1");
        object_->registerProperty("IdleHint")
            .onInterface("org.freedesktop.login1.Manager")
            .withGetter([this] { return idle_; });
        object_->registerProperty("IdleSinceHintMonotonic")
            .onInterface("org.freedesktop.login1.Manager")
            .withGetter([this] { return since_; });
        object_->finishRegistration();
        // Answers property reads on a background thread while the test thread makes its blocking
        // calls.
        connection_->enterEventLoopAsync();
    }
    ~FakeLogind() { connection_->leaveEventLoop(); }

  private:
    bool idle_;
    uint64_t since_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

TEST(LogindIdleSourceTest, TheIdleTimeIsTheTimeSinceLogindSawTheSessionsGoIdle) {
    PrivateSystemBus bus(kLogindPolicy);
    EXPECT_EQ(LogindIdleSource::idleNanoseconds(), std::nullopt) << "no logind on the bus";
    {
        FakeLogind active(false, 0);
        // Not idle gives zero, which differs from the nullopt reported when no logind is on the
        // bus.
        EXPECT_EQ(LogindIdleSource::idleNanoseconds(), 0);
    }
    {
        uint64_t before = monotonicMicroseconds();
        // Idle since 90,000,000 µs (90 s) before `before`: the result in ns must be at least 90 s
        // and at most 90 s plus the time the read took, times 1000 to turn µs into ns.
        FakeLogind idle(true, before - 90'000'000);
        auto idleNs = LogindIdleSource::idleNanoseconds();
        uint64_t after = monotonicMicroseconds();
        ASSERT_TRUE(idleNs);
        EXPECT_GE(*idleNs, 90'000'000'000);
        EXPECT_LE(*idleNs, int64_t(after - before + 90'000'000) * 1000);

        LogindIdleSource::install();
        // In units of 2^30 ns: 90 s are 83 units.
        int64_t units = GetSecondsIdle();
        // 90e9 / 2^30 ≈ 83.8, so at least 83; the upper bound of 90 leaves room for a slow run.
        EXPECT_GE(units, 83);
        EXPECT_LT(units, 90);
        // Clears the installed source so it does not outlive this fake.
        setIdleNanosecondsSource({});
    }
}

}  // namespace
}  // namespace tavi
