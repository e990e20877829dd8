#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>

#include "foundation/QVRException.h"
#include "status/BusBackupServiceProxy.h"
#include "support/BackupServiceProcess.h"
#include "support/NobodyProcess.h"
#include "support/PrivateSystemBus.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

constexpr int kPatienceMs = 30000;

// Asks for the status and waits for the reply on the main thread: the bus error's name, or ""
// with the answer.
std::optional<std::string> askStatus(BackupServiceProxy& proxy,
                                     std::optional<BackupStatus>* answer = nullptr) {
    std::optional<std::string> failure;
    bool replied = false;
    proxy.backupStatus([&](const std::optional<BackupStatus>& status, const QVRException* error) {
        replied = true;
        failure = error ? error->name() : "";
        if (answer) *answer = status;
    });
    EXPECT_FALSE(replied) << "a reply never runs inside the call";
    if (!QTest::qWaitFor([&] { return replied; }, kPatienceMs)) return "no reply";
    return failure;
}

// The real service on a private bus: found, registered with, and lost when it ends.
TEST(BusBackupServiceProxyTest, ConnectsToTheRunningServiceAndNoticesItsEnd) {
    PrivateSystemBus bus;
    ScopedTaviRoot root;
    int died = 0;
    BackupServiceProxy::Handlers handlers{{}, {}, [&died] { ++died; }};
    EXPECT_FALSE(BusBackupServiceProxy::connect(handlers)) << "no service yet";

    BackupServiceProcess service(root.path());
    ASSERT_TRUE(service.serving());
    auto proxy = BusBackupServiceProxy::connect(handlers);
    ASSERT_TRUE(proxy);
    std::optional<BackupStatus> status = BackupStatus{};
    EXPECT_EQ(askStatus(*proxy, &status), "");
    EXPECT_FALSE(status) << "no backup runs";

    service.terminate();
    EXPECT_TRUE(QTest::qWaitFor([&died] { return died == 1; }, kPatienceMs));
    std::optional<std::string> failure = askStatus(*proxy);
    ASSERT_TRUE(failure);
    EXPECT_NE(*failure, "");
}

// A user outside group tavi meets the bus policy's refusal, which the proxy's replies carry
// instead of passing it off as an absent service. The connection is made in a child under
// nobody's ids.
TEST(BusBackupServiceProxyTest, AUserOutsideGroupTaviIsRefusedNotTakenForAnAbsentService) {
    if (geteuid() != 0) GTEST_SKIP() << "taking another user's ids needs root";
    PrivateSystemBus bus;
    ScopedTaviRoot root;
    BackupServiceProcess service(root.path());
    ASSERT_TRUE(service.serving());
    enum Outcome { kRefused, kConnected, kAbsent, kOtherError };
    std::optional<int> outcome = NobodyProcess::run([] {
        auto proxy = BusBackupServiceProxy::connect({});
        if (!proxy) return kAbsent;
        std::optional<std::string> failure = askStatus(*proxy);
        if (failure == "") return kConnected;
        return failure == "org.freedesktop.DBus.Error.AccessDenied" ? kRefused : kOtherError;
    });
    EXPECT_EQ(outcome.value_or(-1), kRefused);
}

}  // namespace
}  // namespace tavi
