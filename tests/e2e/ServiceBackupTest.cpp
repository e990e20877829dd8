// The installed service end to end: a backup, a patch, a deletion and a restore; the
// server's faults; a cancel; what a member of group tavi may do.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/InstalledServiceFixture.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service_test::eventually;
using service_test::occurrences;

constexpr int64_t kBlock = 256 * 1024;

class ServiceBackupTest : public InstalledServiceFixture {};

TEST_F(ServiceBackupTest, BacksUpPatchesDeletesAndRestoresThroughTheInstalledService) {
    std::string small = write("small.txt", "hello, world\n");
    std::string big = write("sub/big.bin", randomBytes(5 * 1024 * 1024, 42));
    write("sub/other.txt", "other");

    {
        // Slow acknowledgements keep the run going while the status is read.
        server_->setFaults("ack-delay=500\n");
        ProgramRun start = BackupServiceProcess::runClient({"start"});
        EXPECT_EQ(start.exitStatus, 0) << start.output;
        BackupServiceClient client;
        EXPECT_TRUE(eventually([&] {
            auto status = client.backupStatus();
            return status && status->status == BackupStatus::kBackingUp &&
                   status->totalFilesToPrepare == 3;
        }));
        server_->setFaults("");
    }
    waitForRunEnd();
    auto first = HistoryStore::open()->lastEntry();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result(), 0u) << service_->log();

    std::shared_ptr<KorvelClient> client = makeClient(testing::kDataHost, testing::kPassword,
                                                      machineId());
    auto local = Configuration::configuration();
    {
        auto server = serverManifest(client);
        for (const std::string& path : {small, big, source_ + "/sub/other.txt"}) {
            SCOPED_TRACE(path);
            auto held = server->patchInfo(path, 0);
            auto recorded = local->sqliteManifest()->patchInfo(path, 0);
            ASSERT_TRUE(held && recorded);
            EXPECT_EQ(*held, *recorded);
        }
    }

    // One block of the large file changes; the watcher reports it, no rescan.
    {
        std::fstream file(big, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(3 * kBlock + 5);
        file.write("a change", 8);
    }
    auto bigIsPatched = [&] {
        auto held = serverManifest(client)->patchInfo(big, 0);
        return held && held->patchSize() < 2 * kBlock;
    };
    auto second = backupUntil(bigIsPatched);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->result(), 0u) << service_->log();

    fs::remove(small);
    auto third = backupUntil([&] { return !serverManifest(client)->patchInfo(small, 0); });
    ASSERT_TRUE(third);
    EXPECT_EQ(third->result(), 0u) << service_->log();
    const std::optional<std::string> mismatch = restoreMismatch();
    EXPECT_FALSE(mismatch) << *mismatch;
}

// Each fault on the next run, with a new file to send; the run's result in the history.
TEST_F(ServiceBackupTest, ServerFaultsEndTheRunAsTheRetryRulesSay) {
    write("seed.txt", "seed");
    auto seeded = backup();
    ASSERT_TRUE(seeded);
    ASSERT_EQ(seeded->result(), 0u) << service_->log();
    struct Case {
        const char* faults;
        uint32_t result;
        uint64_t failures;
        size_t failedBatches;  // "Batch failed" lines of the run
    };
    const Case cases[] = {
        {"reject-fragment=1", 0, 1, 1},  // the named file fails, the rest goes again
        // Two connections cut mid-upload: the batch goes again after each, the third time in full.
        {"drop-after-received=4000\ndrop-times=2", 0, 0, 2},
        {"quota-exceeded", 10, 0, 1},
        {"encryption-not-set", 18, 0, 5},  // set after each of four, the fifth stops the run
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        server_->setFaults(std::string(c.faults) + "\n");
        ++n;
        write("new-" + std::to_string(n) + ".bin", randomBytes(64 * 1024, n));
        // Found by the next run's full scan: these runs are about the server's answers.
        ASSERT_EQ(BackupServiceProcess::runClient({"rescan"}).exitStatus, 0);
        const size_t logged = service_->log().size();
        auto entry = backup();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->result(), c.result) << service_->log();
        EXPECT_EQ(entry->failures(), c.failures);
        EXPECT_EQ(occurrences(service_->log().substr(logged), "Batch failed"), c.failedBatches);
        EXPECT_FALSE(BackupServiceClient().cachedLocked());
    }
}

// A cancel while a file is being sent: the run ends with -9 and gives the cache lock back,
// and the next run sends the file.
TEST_F(ServiceBackupTest, ACancelMidUploadEndsWithMinusNineAndTheNextRunSendsTheFile) {
    std::string path = write("large.bin", randomBytes(1024 * 1024, 9));
    server_->setFaults("ack-delay=2000\n");
    ASSERT_EQ(BackupServiceProcess::runClient({"start"}).exitStatus, 0);
    ASSERT_TRUE(uploadStarted()) << service_->log();
    BackupServiceClient client;
    EXPECT_EQ(BackupServiceProcess::runClient({"cancel"}).exitStatus, 0);
    waitForRunEnd();
    auto cancelled = HistoryStore::open()->lastEntry();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->result(), static_cast<uint32_t>(-9));
    EXPECT_FALSE(client.cachedLocked());

    server_->setFaults("");
    auto next = backup();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result(), 0u) << service_->log();
    auto server = serverManifest(makeClient(testing::kDataHost, testing::kPassword, machineId()));
    EXPECT_TRUE(server->patchInfo(path, 0));
}

// Group tavi's members may start a backup; the account and the temporary folder are root's.
TEST_F(ServiceBackupTest, AMemberOfGroupTaviStartsButCannotChangeTheAccountOrTheTemporaryFolder) {
    std::string why;
    if (!BackupServiceProcess::programForOtherUsers(why)) GTEST_SKIP() << why;
    write("member.txt", "started by a member");
    const uid_t member = 65534;  // "nobody", given group tavi's rights by the test's policy
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"auth", "eve@example.com", "stolen"},
          std::vector<std::string>{"tempdir", root_.path() + "/elsewhere"}}) {
        ProgramRun refused = BackupServiceProcess::runClient(arguments, {member, std::nullopt});
        EXPECT_EQ(refused.exitStatus, 1) << arguments[0];
        EXPECT_NE(refused.output.find("Only root may change this setting"), std::string::npos)
            << refused.output;
    }
    ProgramRun start = BackupServiceProcess::runClient({"start"}, {member, std::nullopt});
    EXPECT_EQ(start.exitStatus, 0) << start.output;
    EXPECT_TRUE(eventually([] { return HistoryStore::open()->lastEntry() != nullptr; }));
    waitForRunEnd();
    auto entry = HistoryStore::open()->lastEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->result(), 0u) << service_->log();
}

}  // namespace
}  // namespace tavi::test
