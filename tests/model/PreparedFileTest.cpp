/*
 * Tests the per-file record passed between backup steps and the notification helpers that carry
 * records and totals. The record escapes its filename once and keeps the result, and its manifest
 * name prefers the stealth name. The fixture registers observers with the default center, collects
 * every notification they receive, and removes each observer in TearDown.
 */
#include <gtest/gtest.h>

#include "foundation/StringAdditions.h"
#include "model/BackupNotifications.h"
#include "model/PreparedFile.h"

namespace tavi {
namespace {

TEST(PreparedFileTest, FilteredFilenameIsEscapedOnceAndKept) {
    PreparedFile record;
    record.filename = "/home/a\nb";
    // The newline is replaced by QVREscapedNewline. The second call returns the first result
    // although filename changed, because the value is kept.
    EXPECT_EQ(record.filteredFilename(), "/home/a" + std::string(QVREscapedNewline) + "b");
    record.filename = "/elsewhere";
    EXPECT_EQ(record.filteredFilename(), "/home/a" + std::string(QVREscapedNewline) + "b");
}

TEST(PreparedFileTest, ManifestNameIsTheStealthNameWhenThereIsOne) {
    PreparedFile map;
    map.filename = "/var/lib/tavi/map-file";
    EXPECT_EQ(map.manifestName(), "/var/lib/tavi/map-file");
    // Without a stealth name, the manifest name is the real filename.
    map.stealthFilename = kSimpleMapName;
    EXPECT_EQ(map.manifestName(), "simple.map");
}

class BackupNotificationsTest : public testing::Test {
  protected:
    void observe(const char* name) {
        // The token is kept for TearDown. The callback captures this, so it must not stay
        // registered after the fixture is destroyed.
        tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
            name, nullptr, [this](const Notification& n) { received_.push_back(n); }));
    }
    void TearDown() override {
        for (uint64_t token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }

    std::vector<uint64_t> tokens_;
    std::vector<Notification> received_;
};

TEST_F(BackupNotificationsTest, PayloadsArriveAsPosted) {
    observe(QVRBackupPrepareFileStartedNotification);
    observe(QVRBackupBuildBackupSetFinishedNotification);
    observe(QVRBackupPrepareSendThreadsFinishedNotification);

    auto record = std::make_shared<PreparedFile>();
    auto failed = std::make_shared<PreparedFile>();
    postRecordNotification(QVRBackupPrepareFileStartedNotification, record);
    // The five totals are given as files, size, bytesToPrepare, filesToPrepare and bytesToSend,
    // the order the checks below read them back in.
    postBuildBackupSetFinished({12, 3456, 1000, 3, 1333});
    postPrepareSendThreadsFinished({failed, record});

    ASSERT_EQ(received_.size(), 3u);
    // The shared pointer read back is the posted one, and the notification's object is its raw
    // pointer.
    EXPECT_EQ(recordFromNotification(received_[0]), record);  // the same object
    EXPECT_EQ(received_[0].object, record.get());
    BuildBackupSetTotals totals = totalsFromNotification(received_[1]);
    EXPECT_EQ(totals.files, 12);
    EXPECT_EQ(totals.size, 3456);
    EXPECT_EQ(totals.bytesToPrepare, 1000u);
    EXPECT_EQ(totals.filesToPrepare, 3u);
    EXPECT_EQ(totals.bytesToSend, 1333u);
    // The failure list keeps both records in the order they were posted.
    EXPECT_EQ(failuresFromNotification(received_[2]), (PreparedFileList{failed, record}));
    // A notification of another kind reads as empty, never as garbage.
    EXPECT_EQ(recordFromNotification(received_[1]), nullptr);
    EXPECT_TRUE(failuresFromNotification(received_[0]).empty());
}

TEST_F(BackupNotificationsTest, BackupFinishedCarriesTheRunsError) {
    observe(QVRBackupFinishedNotification);
    QVRError cancelled = QVRError::errorForCode(-9);
    // One run finishes with an error and one with nullptr; the second reads back as no error.
    postBackupFinished(this, &cancelled);
    postBackupFinished(this, nullptr);
    ASSERT_EQ(received_.size(), 2u);
    ASSERT_NE(errorFromNotification(received_[0]), nullptr);
    EXPECT_EQ(errorFromNotification(received_[0])->code(), -9);
    EXPECT_EQ(received_[0].object, this);
    EXPECT_EQ(errorFromNotification(received_[1]), nullptr);
}

TEST_F(BackupNotificationsTest, OnlyFiveNamesReachClients) {
    // These five names count as client notifications; progress and internal ones such as scan or
    // bytes sent do not.
    for (const char* name : {QVRBackupStartedNotification, QVRBackupCheckingForUpdateNotification,
                             QVRBackupInstallingUpdateNotification, QVRUpdateAvailableNotification,
                             QVRBackupFinishedNotification}) {
        EXPECT_TRUE(isClientNotification(name)) << name;
    }
    for (const char* name :
         {QVRBackupPrepareFileStartedNotification, QVRBackupBytesSentNotification,
          QVRBackupPrepareSendThreadsFinishedNotification, QVRBackupScanStartedNotification}) {
        EXPECT_FALSE(isClientNotification(name)) << name;
    }
}

}  // namespace
}  // namespace tavi
