/*
 * Checks that BusEventLoop dispatches a connection's methods on its own named thread, and that it
 * reports a lost bus once through its callback while the process keeps running. Each test has a
 * private system bus, a connection to it and an object whose method replies with the name of the
 * thread running it. A second connection calls that method, so the reply shows which thread
 * dispatched it.
 */
#include "platform/bus/BusEventLoop.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ThreadUtilities.h"
#include "support/Eventually.h"
#include "support/PrivateSystemBus.h"

namespace tavi {
namespace {

constexpr char kPath[] = "/test/Loop";
constexpr char kInterface[] = "test.Loop";

// Serves one method that names the thread it runs on.
class ServedObject {
  public:
    explicit ServedObject(sdbus::IConnection& connection)
        : object_(sdbus::createObject(connection, kPath)) {
        object_->registerMethod("Where").onInterface(kInterface).implementedAs([] {
            return threadName();
        });
        object_->finishRegistration();
    }

  private:
    std::unique_ptr<sdbus::IObject> object_;
};

class BusEventLoopTest : public testing::Test {
  protected:
    // The call goes from a fresh connection through the daemon, so it must be dispatched by
    // whatever serves connection_.
    std::string callWhere() {
        auto caller = sdbus::createSystemBusConnection();
        auto proxy = sdbus::createProxy(*caller, connection_->getUniqueName(), kPath);
        std::string where;
        proxy->callMethod("Where").onInterface(kInterface).storeResultsTo(where);
        return where;
    }
    // Reasons are pushed under the mutex because the loop reports from its own thread.
    void lost(const std::string& reason) {
        std::lock_guard lock(mutex_);
        reasons_.push_back(reason);
    }
    size_t losses() {
        std::lock_guard lock(mutex_);
        return reasons_.size();
    }

    // Declared first because members initialize in order: the private bus must exist before
    // connection_ connects. Its policy allows calls to test.Loop.
    PrivateSystemBus bus_{R"(<policy context="default">
    <allow send_interface="test.Loop"/>
  </policy>)"};
    std::unique_ptr<sdbus::IConnection> connection_ = sdbus::createSystemBusConnection();
    ServedObject object_{*connection_};
    std::mutex mutex_;
    std::vector<std::string> reasons_;
};

TEST_F(BusEventLoopTest, ServesOnItsOwnThreadAndLeavesWhenDestroyedEvenAtOnce) {
    { BusEventLoop early(*connection_, "bus-early", {}); }
    BusEventLoop loop(*connection_, "bus-test", [this](const std::string& r) { lost(r); });
    EXPECT_EQ(callWhere(), "bus-test");
    EXPECT_EQ(losses(), 0u);
}

TEST_F(BusEventLoopTest, LosingTheBusEndsTheLoopOnceAndLeavesTheProcessRunning) {
    auto loop = std::make_unique<BusEventLoop>(*connection_, "bus-test",
                                               [this](const std::string& r) { lost(r); });
    EXPECT_EQ(callWhere(), "bus-test");
    bus_.stop();
    // eventually polls, since the loss arrives from the loop's thread.
    ASSERT_TRUE(eventually([&] { return losses() > 0; }));
    // Destroying the loop after the loss must not report again, leaving exactly one non-empty
    // reason.
    loop.reset();
    std::lock_guard lock(mutex_);
    ASSERT_EQ(reasons_.size(), 1u);
    EXPECT_FALSE(reasons_[0].empty());
}

}  // namespace
}  // namespace tavi
