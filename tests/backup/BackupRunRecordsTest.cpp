#include <gtest/gtest.h>

#include <filesystem>

#include "backup/BackupRun.h"
#include "backup/BackupRunFixture.h"
#include "backup/RunToDoList.h"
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

}  // namespace
}  // namespace tavi::test
