#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "backup/BackupRun.h"
#include "backup/BackupRunFixture.h"
#include "backup/RunToDoList.h"
#include "foundation/SQLiteDatabase.h"
#include "model/BackupFilesystem.h"
#include "model/BackupNotifications.h"
#include "model/Configuration.h"
#include "model/OpenDatabases.h"
#include "model/SettingsKeys.h"
#include "runtime/NotificationCenter.h"
#include "support/StderrCapture.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;

// A whole run in this process against tavi-testserver, with the account, the
// selection and the encryption type as the configuration application stores them.
class BackupRunRecordsTest : public BackupRunFixture {
  protected:
    void SetUp() override {
        BackupRunFixture::SetUp();
        storeConfiguration();
    }
};

// The prepare worker cannot read the run's records (their file is gone): the
// run says so with -17, and nothing is taken for sent; the next run sends it all.
TEST_F(BackupRunRecordsTest, RecordsThatCannotBeReadEndTheRunWithAClientError) {
    write("a", "first");
    write("b", "second");
    bool spoil = true;
    std::vector<uint64_t> filesToPrepare;
    auto token = NotificationCenter::defaultCenter().addObserver(
        QVRBackupBuildBackupSetFinishedNotification, nullptr, [&](const Notification& n) {
            filesToPrepare.push_back(totalsFromNotification(n).filesToPrepare);
            if (!spoil) return;
            auto folder = Configuration::configuration()->settingForKey(QVRRunTemporaryFolderKey);
            ASSERT_TRUE(folder);
            fs::remove(*folder + "/" + RunToDoList::kFileName);
        });
    {
        StderrCapture log(root_ / "log");
        std::optional<QVRError> error = runBackup();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), -17);
        EXPECT_NE(log.text().find("Stopped preparing files"), std::string::npos) << log.text();
    }
    spoil = false;
    EXPECT_EQ(runBackup(), std::nullopt);
    EXPECT_EQ(runBackup(), std::nullopt);
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(filesToPrepare, (std::vector<uint64_t>{2, 2, 0}));
}

// cache.db removed while the service holds it: the run that makes and fills the new file hands
// it to the service, so the runs after it share that open instead of checking the file again.
TEST_F(BackupRunRecordsTest, ARunHandsTheServiceTheFilesItOpened) {
    write("a", "first");
    const std::string path = ScanCache::defaultPath().value_or("");
    Configuration::DatabaseHold service = Configuration::configuration()->holdDatabases();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    EXPECT_EQ(runBackup([&](Configuration& run) { service = run.holdDatabases(); }), std::nullopt);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(OpenDatabases::scanCache(path).openedNow);
}

// cache.db damaged where it lies while the service holds it, so that nothing takes it for
// replaced: its schema gone (truncated) or its pages overwritten. The run that meets the damage
// fails saying so; the next makes the file afresh, fills it by a full scan and succeeds, and the
// one after it has nothing to do.
TEST_F(BackupRunRecordsTest, ACatalogueDamagedInPlaceIsMadeAfreshAndFilledByTheNextRun) {
    write("a", "first");
    write("b", "second");
    const std::string path = ScanCache::defaultPath().value_or("");
    Configuration::DatabaseHold service = Configuration::configuration()->holdDatabases();
    auto keep = [&](Configuration& run) { service = run.holdDatabases(); };
    ASSERT_EQ(runBackup(keep), std::nullopt);
    const std::pair<const char*, std::function<void()>> damages[] = {
        {"truncated", [&] { fs::resize_file(path, 0); }},
        {"overwritten",
         [&] {
             const auto size = fs::file_size(path);
             std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out)
                 << std::string(size, '\xee');
         }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        {
            // Its content in the file, not only in its log.
            SQLiteDatabase checkpoint;
            checkpoint.open(path);
            checkpoint.executeQuery("PRAGMA wal_checkpoint(TRUNCATE)").nextRow();
        }
        damage();
        {
            StderrCapture log(root_ / "log");
            std::optional<QVRError> error = runBackup(keep);
            ASSERT_TRUE(error) << log.text();
            EXPECT_NE(error->message().find("The scan cache " + path + " is damaged ("),
                      std::string::npos)
                << error->message();
            EXPECT_NE(error->message().find("filled by a full scan at the next run"),
                      std::string::npos)
                << error->message();
        }
        StderrCapture log(root_ / "log");
        EXPECT_EQ(runBackup(keep), std::nullopt) << log.text();
        EXPECT_NE(log.text().find("Full scan was completed"), std::string::npos) << log.text();
        EXPECT_EQ(runBackup(keep), std::nullopt) << log.text();
    }
}

}  // namespace
}  // namespace tavi::test
