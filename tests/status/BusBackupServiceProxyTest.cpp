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
    EXPECT_FALSE(proxy->backupRunning());
    EXPECT_FALSE(proxy->backupStatus());

    service.terminate();
    EXPECT_TRUE(QTest::qWaitFor([&died] { return died == 1; }, 30000));
    EXPECT_THROW(proxy->backupRunning(), QVRException);
}

// A user outside group tavi meets the bus policy's refusal, which the proxy raises instead of
// passing it off as an absent service. The connection is made in a child under nobody's ids.
TEST(BusBackupServiceProxyTest, AUserOutsideGroupTaviIsRefusedNotTakenForAnAbsentService) {
    if (geteuid() != 0) GTEST_SKIP() << "taking another user's ids needs root";
    PrivateSystemBus bus;
    ScopedTaviRoot root;
    BackupServiceProcess service(root.path());
    ASSERT_TRUE(service.serving());
    enum Outcome { kRefused, kConnected, kAbsent, kOtherError };
    std::optional<int> outcome = NobodyProcess::run([] {
        try {
            return BusBackupServiceProxy::connect({}) ? kConnected : kAbsent;
        } catch (const QVRException& e) {
            return e.name() == "org.freedesktop.DBus.Error.AccessDenied" ? kRefused : kOtherError;
        }
    });
    EXPECT_EQ(outcome.value_or(-1), kRefused);
}

}  // namespace
}  // namespace tavi
