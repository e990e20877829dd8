// The installed service end to end: a backup, a patch, a deletion and a restore; the
// server's faults; a cancel; what a member of group tavi may do.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "backup/BackupRun.h"
#include "e2e/InstalledServiceFixture.h"
#include "foundation/AppPaths.h"
#include "foundation/SQLiteDatabase.h"
#include "model/SpotlightBackupSet.h"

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
        EXPECT_EQ(refused.output, "");
        EXPECT_TRUE(refused.errorOutput.ends_with("TaviBackup " + arguments[0] + " needs root\n"))
            << refused.errorOutput;
    }
    ProgramRun start = BackupServiceProcess::runClient({"start"}, {member, std::nullopt});
    EXPECT_EQ(start.exitStatus, 0) << start.output;
    EXPECT_TRUE(eventually([] { return HistoryStore::open()->lastEntry() != nullptr; }));
    waitForRunEnd();
    auto entry = HistoryStore::open()->lastEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->result(), 0u) << service_->log();
}

// A deployment file, or the CA bundle it names, that someone other than root could have changed
// chooses no server: the service starts and stays up, its log says why, no run starts and
// nothing connects until the file is mended.
TEST_F(ServiceBackupTest, ADeploymentFileOrCABundleThatOthersCouldChangeStartsNoRun) {
    write("after.txt", "sent once the file is mended");
    const std::string file = DeploymentSettings::filePath();
    const std::string folder = fs::path(file).parent_path();
    const std::string bundle = DeploymentSettings::load(file).caBundle();
    struct stat fileInfo {};
    struct stat folderInfo {};
    struct stat bundleInfo {};
    ASSERT_EQ(stat(file.c_str(), &fileInfo), 0);
    ASSERT_EQ(stat(folder.c_str(), &folderInfo), 0);
    ASSERT_EQ(stat(bundle.c_str(), &bundleInfo), 0);
    const std::string fileRefused = "Deployment file " + file + " is refused: ";
    const std::string bundleRefused =
        "CA bundle " + bundle + " named in deployment file " + file + " is refused: ";
    struct Case {
        const char* name;
        std::function<int()> spoil;
        std::function<int()> mend;
        std::string refusal;
    };
    const Case cases[] = {
        {"owned by another user", [&] { return chown(file.c_str(), 65534, 0); },
         [&] { return chown(file.c_str(), 0, 0); },
         fileRefused + "it is owned by user 65534, not by root"},
        {"writable by others", [&] { return chmod(file.c_str(), 0646); },
         [&] { return chmod(file.c_str(), fileInfo.st_mode & 07777); },
         fileRefused + "it is writable by group or others"},
        {"in a folder others may write", [&] { return chmod(folder.c_str(), 0777); },
         [&] { return chmod(folder.c_str(), folderInfo.st_mode & 07777); },
         fileRefused + "the folder " + folder + " above it is writable by group or others"},
        {"a bundle owned by another user", [&] { return chown(bundle.c_str(), 65534, 0); },
         [&] { return chown(bundle.c_str(), 0, 0); },
         bundleRefused + "it is owned by user 65534, not by root"},
        {"a bundle writable by others", [&] { return chmod(bundle.c_str(), 0646); },
         [&] { return chmod(bundle.c_str(), bundleInfo.st_mode & 07777); },
         bundleRefused + "it is writable by group or others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.spoil(), 0);
        startService();
        const size_t logged = service_->log().size();
        ProgramRun start = BackupServiceProcess::runClient({"start"});
        EXPECT_EQ(start.exitStatus, 1) << start.output;
        const std::string log = service_->log().substr(logged);
        EXPECT_NE(log.find("Backup not started: " + c.refusal), std::string::npos) << log;
        EXPECT_EQ(log.find("Connecting to"), std::string::npos) << log;
        EXPECT_TRUE(BackupServiceClient().serviceRunning());
        EXPECT_EQ(HistoryStore::open()->lastEntry(), nullptr);
        ASSERT_EQ(c.mend(), 0);
    }
    auto entry = backup();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->result(), 0u) << service_->log();
}

std::string repeated(const std::string& part, size_t times) {
    std::string text;
    text.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i) text += part;
    return text;
}

// What a member of group tavi can write into state.db, made to exhaust the root service's
// stack: each run reads it, and the service runs and goes on serving.
TEST_F(ServiceBackupTest, SelectionsMadeToExhaustTheStackLeaveTheServiceServing) {
    write("kept.txt", "backed up beside the hostile selection");
    struct Case {
        const char* name;
        std::function<void(Configuration&)> seed;
        const char* logged;  // "" for nothing in particular
    };
    const Case cases[] = {
        {"a nodes row of 200,000 components",
         [](Configuration&) {
             SQLiteDatabase state;
             state.open(rootedPath("/var/lib/tavi/state.db"));
             state.executeUpdate("INSERT INTO nodes VALUES (?, 1)", {repeated("/a", 200000)});
         },
         "Selection path of 400000 bytes refused"},
        {"query sets of a million ! and of parentheses, and a 100,000-term chain",
         [&](Configuration&) {
             // A million levels overflow the service's 8 MiB stacks whatever the build's frame
             // sizes (50,000 do in some builds only); the parse refuses them at 101, and the
             // length limit before any parse. Written past the check of the configuration's
             // save, as a member of group tavi can.
             const std::string name = "kMDItemFSName == \"*.txt\"";
             SQLiteDatabase state;
             state.open(rootedPath("/var/lib/tavi/state.db"));
             state.executeUpdate("DELETE FROM sets");
             int64_t id = 0;
             for (const std::string& query :
                  {repeated("!", 1000000) + name,
                   repeated("(", 1000000) + name + repeated(")", 1000000),
                   repeated(name + " && ", 99999) + name}) {
                 state.executeUpdate(
                     "INSERT INTO sets (id, name, query, scope, active) VALUES (?, ?, ?, ?, 1)",
                     {++id, "hostile " + std::to_string(id), query, source_});
             }
             // The sets' queries run in a full scan.
             ASSERT_EQ(BackupServiceProcess::runClient({"rescan"}).exitStatus, 0);
         },
         "Query for set hostile 3 cannot run: it is 2799996 bytes long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = Configuration::configuration();
        ASSERT_TRUE(config);
        c.seed(*config);
        const size_t logged = service_->log().size();
        auto entry = backup();
        ASSERT_TRUE(entry) << service_->log();
        EXPECT_EQ(entry->result(), 0u) << service_->log().substr(logged);
        EXPECT_TRUE(BackupServiceClient().serviceRunning()) << service_->log().substr(logged);
        EXPECT_NE(service_->log().substr(logged).find(c.logged), std::string::npos);
    }
}

// Group tavi may write 1,003 rows into the sets table, as a member would, before the service
// starts. Every run backs up what the sets it read hold and ends saying that 3 sets were left
// out, never Success; Tavi.log has that at each run, and why once, however often the sets are
// loaded (each call and each run loads them).
TEST_F(ServiceBackupTest, SetsPastTheBoundEndEveryRunSayingHowManyWereLeftOut) {
    const std::string kept = write("kept.txt", "backed up beside the sets left out");
    {
        SQLiteDatabase state;
        state.open(rootedPath("/var/lib/tavi/state.db"));
        state.executeUpdate("DELETE FROM sets");
        state.executeUpdate(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1003) "
            "INSERT INTO sets (id, name, query, scope, active) "
            "SELECT i, 'set ' || i, NULL, ?, 1 FROM n",
            {source_});
    }
    startService();
    const std::string result =
        "3 backup sets were left out: state.db holds 3 more than the 1000 sets that are read";
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        for (int call = 0; call < 5; ++call) {
            EXPECT_EQ(BackupServiceProcess::runClient({"rescan"}).exitStatus, 0);
        }
        auto entry = backup();
        ASSERT_TRUE(entry) << service_->log();
        EXPECT_EQ(entry->result(), static_cast<uint32_t>(BackupRun::kSetsLeftOut))
            << service_->log();
        const std::string log = readFile(root_ / "var/log/tavi/Tavi.log");
        EXPECT_EQ(occurrences(log, result), static_cast<size_t>(run)) << log;
        EXPECT_EQ(occurrences(log, "Finished backup (Backup sets were left out)"),
                  static_cast<size_t>(run))
            << log;
    }
    const std::string log = readFile(root_ / "var/log/tavi/Tavi.log");
    EXPECT_EQ(occurrences(log, "Leaving out the backup sets from row 1001 on"), 1u) << log;
    EXPECT_EQ(occurrences(log, "Uploaded " + kept + "\n"), 1u) << log;
}

// Group tavi may write a million rows into the sets table. The service, started with its
// descriptors limited, serves and backs up at every run, reading the sets only up to the bound,
// and says once that the rest are left out.
TEST_F(ServiceBackupTest, AMillionSetsLeaveAServiceWithFewDescriptorsServingAndBackingUp) {
    write("kept.txt", "backed up beside a million sets");
    {
        SQLiteDatabase state;
        state.open(rootedPath("/var/lib/tavi/state.db"));
        state.executeUpdate("DELETE FROM sets");
        state.executeUpdate(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
            "INSERT INTO sets (id, name, query, scope, active) "
            "SELECT i, 'set ' || i, NULL, ?, 1 FROM n",
            {source_});
    }
    // The service inherits the lowered limit; this process takes its own back at once.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
    service_.reset();
    service_ = std::make_unique<BackupServiceProcess>(root_.path());
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(service_->serving()) << service_->log();

    ASSERT_EQ(BackupServiceProcess::runClient({"rescan"}).exitStatus, 0);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto entry = backup();
        ASSERT_TRUE(entry) << service_->log();
        EXPECT_EQ(entry->result(), static_cast<uint32_t>(BackupRun::kSetsLeftOut))
            << service_->log();
        EXPECT_TRUE(BackupServiceClient().serviceRunning()) << service_->log();
    }
    EXPECT_EQ(occurrences(service_->log(), "Leaving out the backup sets from row 1001 on"), 1u)
        << service_->log();

    // A stop while the sets are counted cancels the run and ends the service cleanly.
    const size_t churns = occurrences(service_->log(), "Starting backup set churn");
    ASSERT_EQ(BackupServiceProcess::runClient({"rescan"}).exitStatus, 0);
    ASSERT_EQ(BackupServiceProcess::runClient({"start"}).exitStatus, 0);
    ASSERT_TRUE(eventually([&] {
        return occurrences(service_->log(), "Starting backup set churn") > churns;
    })) << service_->log();
    ::kill(service_->pid(), SIGTERM);
    const std::optional<int> status = service_->endsWithin(60s);
    ASSERT_TRUE(status) << service_->log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << service_->log();
}

}  // namespace
}  // namespace tavi::test
