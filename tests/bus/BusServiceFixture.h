#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "backup/BackupService.h"
#include "backup/client/BackupServiceClient.h"
#include "support/PrivateSystemBus.h"
#include "support/TestFiles.h"

namespace tavi {

// The service of this process exported on a private system bus, with clients that talk to
// it as other programs would.
class BusServiceFixture : public testing::Test {
  public:
    static constexpr auto kWait = std::chrono::seconds(30);

  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the service with its bus adaptor; the run body, when given, replaces the run.
    void startService(BackupService::RunBody run = {});
    void waitForRunEnd();

    PrivateSystemBus bus_;
    ScopedTaviRoot root_;
    std::unique_ptr<BackupService> service_;
};

// What one client received through its registration, in order.
class ReceivedNotifications {
  public:
    BackupServiceClient::NotificationHandlers handlers();
    // At least `count` notifications, or what came within the wait.
    std::vector<ClientNotification> waitFor(size_t count);
    std::vector<std::string> names();
    int restarts();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ClientNotification> received_;
    int restarts_ = 0;
};

}  // namespace tavi
