// The installed TaviBackup, as its unit starts it, on a private system bus with the shipped
// policy, backing up to tavi-testserver and driven by its own command-line client.
//
// Seeding: the selection and the encryption type are set by the configuration application,
// which these tests stand in for by writing them to state.db before the first run (the
// service reads a fresh configuration at every run). The account comes in through
// "TaviBackup auth". Uploads go at the bandwidth cap of 1,048,576 bit/s.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "backup/BackupStatus.h"
#include "backup/ServiceRunFixture.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"
#include "model/BackupFilesystem.h"
#include "model/Configuration.h"
#include "model/FolderRestore.h"
#include "model/HistoryEntry.h"
#include "model/HistoryStore.h"
#include "model/ManifestSync.h"
#include "model/SettingsKeys.h"
#include "platform/bus/BackupServiceClient.h"
#include "support/BackupServiceProcess.h"
#include "support/PrivateSystemBus.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A first backup of 5 MiB takes about a minute at the bandwidth cap.
constexpr auto kWait = 240s;
constexpr int64_t kBlock = 256 * 1024;
constexpr int kAttempts = 20;
constexpr auto kAttemptPause = 500ms;

size_t occurrences(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

template <typename Condition>
bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// `cmake --install` of this build into a staging folder (DESTDIR), once per process; the
// program the staged unit's ExecStart names.
std::string installedProgram() {
    static TemporaryFolder staging;
    static std::string program;
    if (!program.empty()) return program;
    std::string command = "DESTDIR='" + staging.path() + "' cmake --install '" TAVI_BUILD_DIR
                          "' >'" + staging.path() + "/install.log' 2>&1";
    if (std::system(command.c_str()) != 0) return "";
    // Open to every user, as /usr is: group tavi's members run the client from it.
    fs::permissions(staging.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    std::ifstream unit(staging / "usr/lib/systemd/system/tavi-backup.service");
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind("ExecStart=", 0) == 0) program = staging.path() + line.substr(10);
    }
    return program;
}

class ServiceBackupTest : public ServiceRunFixture {
  protected:
    ServiceBackupTest()
        : ServiceRunFixture(PrivateSystemBus::policyLettingUserCallEverything("nobody")) {}

    void SetUp() override {
        ServiceRunFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string program = installedProgram();
        ASSERT_TRUE(fs::exists(program)) << "the staged install has no " << program;
        BackupServiceProcess::setProgramPath(program);
        startSignedInService();
    }
    void TearDown() override {
        ServiceRunFixture::TearDown();
        BackupServiceProcess::setProgramPath("");
    }

    // `TaviBackup start`, then the run's end; the history entry it left. The command returns
    // before the run begins, so the end is this run's once a new entry is there.
    std::shared_ptr<HistoryEntry> backup() {
        auto before = HistoryStore::open()->lastEntry();
        const int64_t previous = before ? before->backupId() : -1;
        ProgramRun start = BackupServiceProcess::runClient({"start"});
        EXPECT_EQ(start.exitStatus, 0) << start.output;
        EXPECT_TRUE(eventually([&] {
            auto last = HistoryStore::open()->lastEntry();
            return last && last->backupId() != previous;
        })) << service_->log();
        waitForRunEnd();
        return HistoryStore::open()->lastEntry();
    }
    void waitForRunEnd() {
        try {
            BackupServiceClient client;
            EXPECT_TRUE(eventually([&] { return !client.backupRunning(); })) << service_->log();
        } catch (const QVRException& e) {
            ADD_FAILURE() << "the service went away: " << e.what() << "\n" << service_->log();
        }
    }
    // Backups until `done` holds: the watcher's report of a change reaches cache.db a little
    // after the change, and a run before it has nothing to send. No rescan is asked for.
    std::shared_ptr<HistoryEntry> backupUntil(const std::function<bool()>& done) {
        std::shared_ptr<HistoryEntry> entry;
        for (int attempt = 0; attempt < kAttempts && !done(); ++attempt) {
            std::this_thread::sleep_for(kAttemptPause);
            entry = backup();
        }
        EXPECT_TRUE(done()) << service_->log();
        return entry;
    }

    std::string machineId() { return Configuration::configuration()->machineId(); }
    std::unique_ptr<SQLiteManifest> serverManifest(std::shared_ptr<KorvelClient> client) {
        auto manifest = SQLiteManifest::open(root_ / ("server-" + std::to_string(++syncs_) + ".db"));
        EXPECT_TRUE(ManifestSync::syncSqliteManifest(*client, *manifest, false));
        return manifest;
    }
    Bytes genericKey() {
        const std::string& key = deployment_->genericKey();
        return Bytes(key.begin(), key.end());
    }

    int syncs_ = 0;
};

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
    auto server = serverManifest(client);

    std::string destination = root_ / "restored";
    fs::create_directories(destination);
    KorvelClient::Error error;
    ASSERT_TRUE(FolderRestore::restore(*client, *server, genericKey(), source_, destination, error))
        << (error ? error->message() : "files missing");
    EXPECT_EQ(FolderRestore::treeOf(destination), FolderRestore::treeOf(source_));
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
    BackupServiceClient client;
    ASSERT_TRUE(eventually([&] {
        auto status = client.backupStatus();
        return status && status->status == BackupStatus::kBackingUp && status->totalBytesSent > 0;
    })) << service_->log();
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
