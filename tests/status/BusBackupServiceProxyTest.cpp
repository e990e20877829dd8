#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include "foundation/QVRException.h"
#include "status/BusBackupServiceProxy.h"
#include "support/BackupServiceProcess.h"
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

}  // namespace
}  // namespace tavi
