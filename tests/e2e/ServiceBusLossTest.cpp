// The installed service when the system bus goes away under it (its daemon stopped or
// restarted): it ends in order by itself, with the status that makes the unit's
// Restart=on-failure start it again, never by a signal; a running backup is cancelled and
// recorded as by any stop; started again on the new bus, its databases serve a backup.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "e2e/InstalledServiceFixture.h"

namespace tavi::test {
namespace {

using namespace std::chrono_literals;
using service_test::occurrences;

// The stop waits at most 10 s for the run and 10 s for the service thread.
constexpr auto kExitDeadline = 60s;
constexpr int kBusLostStatus = 2;

class ServiceBusLossTest : public InstalledServiceFixture {
  protected:
    void restartBusAndExpectAnOrderlyExit() {
        bus_.restart();
        std::optional<int> status = service_->endsWithin(kExitDeadline);
        ASSERT_TRUE(status) << "still running after the bus went away\n" << service_->log();
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n"
                                        << service_->log();
        EXPECT_EQ(WEXITSTATUS(*status), kBusLostStatus) << service_->log();
        EXPECT_EQ(occurrences(service_->log(), "Lost the system bus"), 1u) << service_->log();
    }

    void expectABackupOnTheNewBus(const std::string& path) {
        startService();
        auto entry = backup();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->result(), 0u) << service_->log();
        auto server =
            serverManifest(makeClient(testing::kDataHost, testing::kPassword, machineId()));
        EXPECT_TRUE(server->patchInfo(path, 0)) << path;
    }
};

TEST_F(ServiceBusLossTest, AnIdleServiceExitsInOrderAndServesAgainOnTheNewBus) {
    std::string path = write("a.txt", "sent after the restart");
    restartBusAndExpectAnOrderlyExit();
    expectABackupOnTheNewBus(path);
}

TEST_F(ServiceBusLossTest, ARunningBackupIsCancelledAndRecordedAndTheNextServiceSendsTheFile) {
    std::string path = write("large.bin", randomBytes(1024 * 1024, 9));
    server_->setFaults("ack-delay=2000\n");
    ASSERT_EQ(BackupServiceProcess::runClient({"start"}).exitStatus, 0);
    ASSERT_TRUE(uploadStarted()) << service_->log();
    restartBusAndExpectAnOrderlyExit();
    auto cancelled = HistoryStore::open()->lastEntry();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->result(), static_cast<uint32_t>(-9)) << service_->log();

    server_->setFaults("");
    expectABackupOnTheNewBus(path);
}

}  // namespace
}  // namespace tavi::test
