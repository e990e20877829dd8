/*
 * Runs a BackupService inside the test process, exports it on the private system bus through its
 * bus adaptor, and collects what clients receive. SetUp writes the deployment file into the scoped
 * root and clears the global cancel flag. startService builds the service and then polls from a
 * client until the service answers on the bus, so a test must call it before talking to the
 * service. TearDown stops and drops the service. ReceivedNotifications hands out handler callbacks
 * that append under its mutex and wake waitFor, which returns once enough notifications have come
 * or kWait has passed.
 */
#include "bus/BusServiceFixture.h"

#include <sdbus-c++/sdbus-c++.h>

#include <thread>

#include "foundation/ThreadUtilities.h"
#include "backup/bus/BackupServiceBusAdaptor.h"
#include "platform/bus/BusNames.h"
#include "support/BackupServiceProcess.h"

namespace tavi {

void BusServiceFixture::SetUp() {
    // A true left over from an earlier test would otherwise carry into this one.
    globalBackupCancelled = false;
    BackupServiceProcess::writeDeploymentFile(root_.path());
}

void BusServiceFixture::TearDown() {
    // Tests that never called startService leave service_ empty, so only a started service is
    // stopped; a failed stop fails the test.
    if (service_) {
        EXPECT_TRUE(service_->stopService());
    }
    service_.reset();
    globalBackupCancelled = false;
}

void BusServiceFixture::startService(BackupService::RunBody run) {
    BackupService::Options options;
    options.useLogFile = false;
    options.run = std::move(run);
    // Called by the service to build its remote interface: a new system bus connection that claims
    // the service's bus name, handed to the adaptor together with the service.
    options.remoteInterface = [](BackupService& service) {
        auto connection = sdbus::createSystemBusConnection();
        connection->requestName(kBackupServiceBusName);
        return std::make_unique<BackupServiceBusAdaptor>(std::move(connection), service);
    };
    service_ = std::make_unique<BackupService>(std::move(options));
    service_->startService();
    // startService only starts the service, so the loop polls from a client's view every 5 ms
    // until it is seen running, giving up after kWait (30 s).
    BackupServiceClient probe;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!probe.serviceRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An ASSERT in a void helper returns only from this helper, not from the calling test.
    ASSERT_TRUE(probe.serviceRunning());
}

void BusServiceFixture::waitForRunEnd() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    // Polls every 5 ms for up to kWait; service_ must have been set by startService first.
    while (service_->backupRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(service_->backupRunning());
}

BackupServiceClient::NotificationHandlers ReceivedNotifications::handlers() {
    // Appends under the lock, then notifies after the lock is released, so a woken waitFor can
    // take the lock at once.
    return {[this](const ClientNotification& notification) {
                {
                    std::lock_guard lock(mutex_);
                    received_.push_back(notification);
                }
                changed_.notify_all();
            },
            [this] {
                std::lock_guard lock(mutex_);
                ++restarts_;
            },
            {}};
}

std::vector<ClientNotification> ReceivedNotifications::waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    // On a timeout the wait still returns whatever has come, so callers must check the size
    // themselves.
    changed_.wait_for(lock, BusServiceFixture::kWait, [&] { return received_.size() >= count; });
    return received_;
}

std::vector<std::string> ReceivedNotifications::names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& n : received_) out.push_back(n.name);
    return out;
}

int ReceivedNotifications::restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
}

}  // namespace tavi
