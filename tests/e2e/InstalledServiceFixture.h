#pragma once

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

#include "backup/ServiceRunFixture.h"
#include "model/BackupStatus.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"
#include "model/BackupFilesystem.h"
#include "model/Configuration.h"
#include "model/HistoryEntry.h"
#include "model/HistoryStore.h"
#include "model/ManifestSync.h"
#include "model/SettingsKeys.h"
#include "backup/client/BackupServiceClient.h"
#include "demo/support/ApplicationRestore.h"
#include "support/BackupServiceProcess.h"
#include "demo/support/FileTree.h"
#include "support/PrivateSystemBus.h"
#include "support/TextSearch.h"

namespace tavi::test {

namespace service_test {

using namespace std::chrono_literals;

// A first backup of 5 MiB takes about a minute at the bandwidth cap.
inline constexpr auto kWait = 240s;
inline constexpr auto kAttemptPause = 500ms;

using ::tavi::occurrences;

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
inline std::string installedProgram() {
    static TemporaryFolder staging;
    static std::string program;
    if (!program.empty()) return program;
    std::string command = "DESTDIR='" + staging.path() +
                          "' cmake --install '" TAVI_BUILD_DIR "' >'" + staging.path() +
                          "/install.log' 2>&1";
    if (std::system(command.c_str()) != 0) return "";
    // Open to every user, as /usr is: group tavi's members run the client from it.
    std::filesystem::permissions(staging.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
    std::ifstream unit(staging / "usr/lib/systemd/system/tavi-backup.service");
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind("ExecStart=", 0) == 0) program = staging.path() + line.substr(10);
    }
    return program;
}

}  // namespace service_test

class InstalledServiceFixture : public ServiceRunFixture {
  protected:
    InstalledServiceFixture()
        : ServiceRunFixture(PrivateSystemBus::policyLettingUserCallEverything("nobody")) {}

    void SetUp() override {
        ServiceRunFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string program = service_test::installedProgram();
        ASSERT_TRUE(std::filesystem::exists(program)) << "the staged install has no " << program;
        BackupServiceProcess::setProgramPath(program);
        startSignedInService();
    }
    void TearDown() override {
        ServiceRunFixture::TearDown();
        BackupServiceProcess::setProgramPath("");
    }

    // A new service process (the last one, if any, is stopped first).
    void startService() {
        service_.reset();
        service_ = std::make_unique<BackupServiceProcess>(root_.path());
        ASSERT_TRUE(service_->serving()) << service_->log();
    }

    // `TaviBackup start`, then the run's end; the history entry it left. The command returns
    // before the run begins, so the end is this run's once a new entry is there.
    std::shared_ptr<HistoryEntry> backup() {
        auto before = HistoryStore::open()->lastEntry();
        const int64_t previous = before ? before->backupId() : -1;
        ProgramRun start = BackupServiceProcess::runClient({"start"});
        EXPECT_EQ(start.exitStatus, 0) << start.output;
        EXPECT_TRUE(service_test::eventually([&] {
            auto last = HistoryStore::open()->lastEntry();
            return last && last->backupId() != previous;
        })) << service_->log();
        waitForRunEnd();
        return HistoryStore::open()->lastEntry();
    }
    void waitForRunEnd() {
        try {
            BackupServiceClient client;
            EXPECT_TRUE(service_test::eventually([&] { return !client.backupRunning(); }))
                << service_->log();
        } catch (const QVRException& e) {
            ADD_FAILURE() << "the service went away: " << e.what() << "\n" << service_->log();
        }
    }
    // Whether the running backup sends its first bytes within the wait.
    bool uploadStarted() {
        try {
            BackupServiceClient client;
            return service_test::eventually([&] {
                auto status = client.backupStatus();
                return status && status->status == BackupStatus::kBackingUp &&
                       status->totalBytesSent > 0;
            });
        } catch (const QVRException& e) {
            ADD_FAILURE() << e.what();
            return false;
        }
    }
    // Backups until `done` holds: the watcher's report of a change reaches cache.db a little
    // after the change, and a run before it has nothing to send. No rescan is asked for. The
    // wait is bounded by time, not by a count of runs, since a loaded machine makes each step of
    // the report slower, not fewer.
    std::shared_ptr<HistoryEntry> backupUntil(const std::function<bool()>& done) {
        std::shared_ptr<HistoryEntry> entry;
        const auto deadline = std::chrono::steady_clock::now() + service_test::kWait;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(service_test::kAttemptPause);
            entry = backup();
        }
        EXPECT_TRUE(done()) << service_->log();
        return entry;
    }

    // `TaviBackup rescan`, then a backup: the run that catalogues everything afresh.
    std::shared_ptr<HistoryEntry> rescanAndBackUp() {
        EXPECT_EQ(BackupServiceProcess::runClient({"rescan"}).exitStatus, 0);
        return backup();
    }
    std::shared_ptr<KorvelClient> serverClient() {
        return makeClient(testing::kDataHost, testing::kPassword, machineId());
    }
    // Backups until the server holds a version of `path` other than `before`.
    std::shared_ptr<HistoryEntry> backupUntilSentAgain(const std::shared_ptr<KorvelClient>& client,
                                                       const std::string& path,
                                                       const PatchInfo& before) {
        return backupUntil([&] {
            auto held = serverManifest(client)->patchInfo(path, kEpochNow);
            return held && !(*held == before);
        });
    }

    std::string machineId() { return Configuration::configuration()->machineId(); }
    std::unique_ptr<SQLiteManifest> serverManifest(std::shared_ptr<KorvelClient> client) {
        auto manifest =
            SQLiteManifest::open(root_ / ("server-" + std::to_string(++syncs_) + ".db"));
        EXPECT_TRUE(ManifestSync::syncSqliteManifest(*client, manifest.get(), false));
        return manifest;
    }
    // The source restored at the newest backup time into a new folder, as Tavi Restore restores
    // it: nothing when it came back whole and equal to the source, else what went wrong.
    std::optional<std::string> restoreMismatch() {
        const std::string destination = root_ / ("restored-" + std::to_string(++restores_));
        ApplicationRestore restore(destination + ".manifest.db");
        if (auto failure = restore.restoreFolder(source_, destination)) return failure;
        const std::string restored =
            destination + "/" + std::filesystem::path(source_).filename().string();
        if (fileTree(restored) != fileTree(source_)) return restored + " differs from the source";
        return std::nullopt;
    }

    int syncs_ = 0;
    int restores_ = 0;
};

}  // namespace tavi::test
