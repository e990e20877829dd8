/*
 * Tests LogindPowerHold against a fake logind on a private bus. The fake answers each Inhibit call
 * with the write end of a new pipe and keeps the read end, keyed by what and mode. The inhibitor
 * stays in force while any write end is open; once all are closed, the read end reaches end of
 * file, and released() detects that with poll and read. The fixture counts cancel callbacks under
 * a mutex so a test can wait for one. Tests cover a hold's two inhibitors and their release,
 * cancelling on a sleep or shutdown signal, a lost bus, and a bus with no logind at all.
 */
#include "platform/bus/LogindPowerHold.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

#include "support/Eventually.h"
#include "support/PrivateSystemBus.h"
#include "support/StderrCapture.h"

namespace tavi {
namespace {

constexpr char kManager[] = "org.freedesktop.login1.Manager";
// An upper bound on waits, so a hold that never lets go fails a test instead of hanging it.
constexpr int kWaitMs = 30000;

// A stand-in for logind on the private bus: answers Inhibit with the write end of a pipe and
// keeps the read end, so the test sees an inhibitor released when its read end meets the end
// of the file.
class FakeLogind {
  public:
    FakeLogind() {
        connection_ = sdbus::createSystemBusConnection("org.freedesktop.login1");
        object_ = sdbus::createObject(*connection_, "/org/freedesktop/login1");
        object_->registerMethod("Inhibit")
            .onInterface(kManager)
            .implementedAs([this](const std::string& what, const std::string&, const std::string&,
                                  const std::string& mode) {
                // The key joins what and mode, e.g. "sleep:shutdown" with "delay" gives
                // "sleep:shutdown/delay"; a repeated pair replaces the stored read end.
                int ends[2];
                EXPECT_EQ(pipe(ends), 0);
                std::lock_guard lock(mutex_);
                inhibitors_[what + "/" + mode] = ends[0];
                // adopt_fd passes ownership of the write end to the returned UnixFd instead of
                // duplicating it.
                return sdbus::UnixFd(ends[1], sdbus::adopt_fd);
            });
        for (const char* signal : {"PrepareForSleep", "PrepareForShutdown"})
            object_->registerSignal(signal).onInterface(kManager).withParameters<bool>();
        object_->finishRegistration();
        // Method calls are answered on a background thread while the test thread waits in take.
        connection_->enterEventLoopAsync();
    }
    ~FakeLogind() {
        connection_->leaveEventLoop();
        // The read ends are closed only here, after the event loop has stopped.
        for (const auto& [name, fd] : inhibitors_) close(fd);
    }

    void announce(const char* signal) {
        // Emits the signal with true, logind's way of saying sleep or shutdown is about to begin.
        object_->emitSignal(signal).onInterface(kManager).withArguments(true);
    }
    std::vector<std::string> inhibitors() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& [name, fd] : inhibitors_) names.push_back(name);
        return names;
    }
    // Whether the inhibitor's last holder let it go, within `ms`.
    bool released(const std::string& inhibitor, int ms = kWaitMs) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            fd = inhibitors_.at(inhibitor);
        }
        // With ms = 0 this checks without waiting. POLLIN also fires at end of file, and a read
        // that returns 0 bytes is what tells that every write end is closed.
        pollfd p{fd, POLLIN, 0};
        char c;
        return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 0;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, int> inhibitors_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

class LogindPowerHoldTest : public testing::Test {
  protected:
    // Reached through the hold's callback, which may run on another thread, hence the lock and the
    // notify.
    void cancel() {
        std::lock_guard lock(mutex_);
        ++cancels_;
        changed_.notify_all();
    }
    bool waitForCancel() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                 [&] { return cancels_ > 0; });
    }

    // Lets any user own logind's name and send to it.
    PrivateSystemBus bus_{R"(<policy context="default">
    <allow own="org.freedesktop.login1"/>
    <allow send_destination="org.freedesktop.login1"/>
  </policy>)"};
    std::mutex mutex_;
    std::condition_variable changed_;
    int cancels_ = 0;
};

TEST_F(LogindPowerHoldTest, ARunBlocksIdleSleepAndDelaysSleepAndShutdownWhileItLasts) {
    FakeLogind logind;
    auto hold = LogindPowerHold::take([this] { cancel(); });
    ASSERT_TRUE(hold);
    // std::map keeps its keys sorted, so this order is alphabetical, not the order of the Inhibit
    // calls.
    EXPECT_EQ(logind.inhibitors(),
              (std::vector<std::string>{"idle/block", "sleep:shutdown/delay"}));
    // A zero timeout: right after take, both inhibitors are still held.
    EXPECT_FALSE(logind.released("idle/block", 0));
    EXPECT_FALSE(logind.released("sleep:shutdown/delay", 0));
    // Dropping the hold must close both write ends.
    hold.reset();
    EXPECT_TRUE(logind.released("idle/block"));
    EXPECT_TRUE(logind.released("sleep:shutdown/delay"));
    // Releasing on destruction does not count as a cancel.
    EXPECT_EQ(cancels_, 0);
}

TEST_F(LogindPowerHoldTest, ASleepOrShutdownCancelsTheRunAndLetsTheMachineGoAtOnce) {
    for (const char* signal : {"PrepareForSleep", "PrepareForShutdown"}) {
        SCOPED_TRACE(signal);
        // Each pass starts with a fresh count and a fresh fake, so the first pass's inhibitors
        // cannot affect the second.
        cancels_ = 0;
        FakeLogind logind;
        auto hold = LogindPowerHold::take([this] { cancel(); });
        ASSERT_TRUE(hold);
        logind.announce(signal);
        EXPECT_TRUE(waitForCancel());
        // The delay inhibitor is let go as soon as the signal comes, while the idle block stays
        // for as long as the hold lives.
        EXPECT_TRUE(logind.released("sleep:shutdown/delay")) << "not kept until the run ends";
        EXPECT_FALSE(logind.released("idle/block", 0));
    }
}

TEST_F(LogindPowerHoldTest, LosingTheBusLeavesTheRunGoing) {
    TemporaryFolder folder;
    StderrCapture log(folder / "log");
    std::unique_ptr<LogindPowerHold> hold;
    {
        FakeLogind logind;
        hold = LogindPowerHold::take([this] { cancel(); });
        ASSERT_TRUE(hold);
    }
    // The fake is already gone when its block ends; stopping the bus then cuts the hold's
    // connection, and the test waits for the hold to log that loss.
    bus_.stop();
    EXPECT_TRUE(eventually([&] {
        return log.text().find("No more power change notifications") != std::string::npos;
    }));
    // Dropping a hold whose bus is gone must not cancel either.
    hold.reset();
    EXPECT_EQ(cancels_, 0);
}

TEST_F(LogindPowerHoldTest, WithoutLogindARunGoesOnWithoutAHold) {
    // No fake owns logind's name, so take gets no answer to Inhibit and returns null.
    EXPECT_EQ(LogindPowerHold::take([this] { cancel(); }), nullptr);
}

}  // namespace
}  // namespace tavi
