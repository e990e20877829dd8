// The sending rate the installed service reports beside its sending bar, read the way Tavi
// Status reads it while a run goes.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backup/BackupWatcher.h"
#include "e2e/InstalledServiceFixture.h"

namespace tavi::test {
namespace {

using namespace std::chrono_literals;
using service_test::occurrences;

class SendingRateTest : public InstalledServiceFixture {
  protected:
    struct Reading {
        std::chrono::steady_clock::time_point at;
        int64_t sent;
        float rate;
    };

    // The backing-up status, read every 100 ms from the run's start to its end.
    std::vector<Reading> readRun() {
        std::vector<Reading> readings;
        BackupServiceClient client;
        EXPECT_TRUE(service_test::eventually([&] { return client.backupRunning(); }));
        auto deadline = std::chrono::steady_clock::now() + service_test::kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<BackupStatus> status = client.backupStatus();
            if (!status) break;
            if (status->status == BackupStatus::kBackingUp) {
                readings.push_back({std::chrono::steady_clock::now(), status->totalBytesSent,
                                    status->sendBytesPerSecond});
            }
            std::this_thread::sleep_for(100ms);
        }
        return readings;
    }
};

// A run that sends a file the server already holds and a new one, whose connection is cut
// mid-upload: the bar jumps for the held file, falls back when the cut call's bytes are taken
// back, and moves again as the batch goes again. Wherever the bar moved forward, the rate read
// once the timer has counted the move is not 0.
TEST_F(SendingRateTest, TheRateIsNotZeroWhileTheBarMoves) {
    const std::string held = randomBytes(300 * 1024, 1);
    write("held.bin", held);
    auto first = backup();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->result(), 0u) << service_->log();

    write("copy.bin", held);
    write("new.bin", randomBytes(500 * 1024, 2));
    server_->setFaults("drop-after-received=200000\ndrop-times=1\n");
    ASSERT_EQ(BackupServiceProcess::runClient({"rescan"}).exitStatus, 0);
    const size_t logged = service_->log().size();
    ASSERT_EQ(BackupServiceProcess::runClient({"start"}).exitStatus, 0);
    std::vector<Reading> readings = readRun();
    waitForRunEnd();
    auto second = HistoryStore::open()->lastEntry();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->result(), 0u) << service_->log();
    EXPECT_EQ(occurrences(service_->log().substr(logged), "Batch failed"), 1u)
        << "the connection was not cut";

    // The rates are worked out at the timer's ticks, kRateInterval apart: a reading a second
    // after a move of the bar, within the window of the move, follows a tick that counted it.
    const auto window = std::chrono::duration<double>(BackupWatcher::kSendWindow);
    int moves = 0;
    for (size_t i = 1; i < readings.size(); ++i) {
        const Reading& before = readings[i - 1];
        const Reading& moved = readings[i];
        if (moved.sent <= before.sent) continue;
        const auto later = std::find_if(readings.begin() + i, readings.end(), [&](const Reading& r) {
            return r.at - moved.at >= 1s;
        });
        if (later == readings.end() || later->at - before.at >= window) continue;
        ++moves;
        EXPECT_GT(later->rate, 0.0f) << "the bar moved from " << before.sent << " to " << moved.sent;
    }
    EXPECT_GT(moves, 0) << "no reading saw the bar move";
}

}  // namespace
}  // namespace tavi::test
