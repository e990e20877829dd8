// A backup run in this process, as the service's backup thread runs it, against tavi-testserver:
// what the run answers when its upload stops.

#include "backup/BackupRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "backup/BackupRunFixture.h"
#include "model/BackupFilesystem.h"
#include "model/BackupSetFactory.h"
#include "model/Configuration.h"
#include "model/SettingsKeys.h"
#include "platform/mdquery/QueryHost.h"
#include "support/DeepTree.h"
#include "support/FolderOpenFailures.h"
#include "support/StderrCapture.h"
#include "support/SwitchedOpenFailure.h"

namespace tavi::test {
namespace {

class BackupRunResultTest : public BackupRunFixture {
  protected:
    void SetUp() override {
        BackupRunFixture::SetUp();
        storeConfiguration();
    }
};

// The send worker's code is the run's result, whatever stopped it; a run the server lets
// through has none.
TEST_F(BackupRunResultTest, ARunStoppedByTheSendWorkerEndsWithItsCode) {
    struct Case {
        const char* faults;
        std::optional<int64_t> code;
    };
    const Case cases[] = {
        {"quota-exceeded", 10},
        {"encryption-not-set", 18},
        {"", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        server_->setFaults(std::string(c.faults) + "\n");
        ++n;
        write("file-" + std::to_string(n) + ".txt", randomBytes(2000, n));
        Configuration::configuration()->setNeedFullScan(true);
        std::optional<QVRError> error = runBackup();
        ASSERT_EQ(error.has_value(), c.code.has_value()) << (error ? error->message() : "");
        if (c.code) {
            EXPECT_EQ(error->code(), *c.code) << error->message();
        }
    }
}

// A personal-key account whose key is missing or empty sends nothing: an empty key would
// encrypt with no secret and could not be restored.
TEST_F(BackupRunResultTest, APersonalKeyThatIsMissingOrEmptyStopsTheRunBeforeTheUpload) {
    auto config = Configuration::configuration();
    config->setIntSetting(1, QVREncryptionTypeKey);
    write("file.txt", randomBytes(2000, 1));
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "empty key stored" : "no key stored");
        if (stored) config->setPrivateEncryptionKey(Bytes{});
        ASSERT_TRUE(config->save());
        config->setNeedFullScan(true);
        std::optional<QVRError> error = runBackup();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code(), BackupRun::kNoCredentials) << error->message();
    }
}

// A set's search that could not open a folder for want of a descriptor leaves the set's files
// unsent: the run fails with that reason and asks for a full scan again, whose search then
// completes and sends them.
TEST_F(BackupRunResultTest, ARunWhoseSetSearchRanOutOfDescriptorsFailsAndTheNextSendsTheSet) {
    const std::string photos = root_ / "photos";
    SwitchedOpenFailure shortOfDescriptors(photos, EMFILE, SwitchedOpenFailure::kFolderFlags,
                                           true);
    QueryHost::Options options;
    options.openFolder = shortOfDescriptors.opener();
    ASSERT_TRUE(QueryHost::setSharedOptions(std::move(options)));
    writeFile(photos + "/beach.jpg", randomBytes(3000, 7));
    write("notes.txt", randomBytes(2000, 8));
    auto config = Configuration::configuration();
    config->backupSets().push_back(
        makeBackupSet(100, "Photos", "kMDItemFSName == \"*.jpg\"", {photos}, true));
    ASSERT_TRUE(config->save());
    config->setNeedFullScan(true);

    const std::string sent = "Uploaded " + photos + "/beach.jpg";
    {
        StderrCapture log(root_ / "log");
        std::optional<QVRError> error = runBackup();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->message(),
                  "The search of backup set Photos is incomplete: the folder " + photos +
                      " could not be opened: Too many open files");
        EXPECT_EQ(log.text().find(sent), std::string::npos) << log.text();
    }
    EXPECT_TRUE(config->needFullScan());

    shortOfDescriptors.set(false);
    StderrCapture log(root_ / "log");
    std::optional<QVRError> error = runBackup();
    ASSERT_FALSE(error.has_value()) << error->message();
    EXPECT_NE(log.text().find(sent), std::string::npos) << log.text();
    EXPECT_FALSE(config->needFullScan());
}

// A folder that the start's full scan cannot list (EIO, EMFILE) keeps its files as they were
// last sent: the run backs up the rest, records no deletion and fails naming the folder and the
// reason. The next run, able to list it, sends what changed there and removes nothing.
TEST_F(BackupRunResultTest, AFolderTheScanCannotListIsNotRecordedDeleted) {
    const std::string docs = source_ + "/docs";
    write("docs/a.txt", randomBytes(2000, 1));
    write("docs/b.txt", randomBytes(2100, 2));
    auto config = Configuration::configuration();
    config->setNeedFullScan(true);
    ASSERT_EQ(runBackup(), std::nullopt);

    const std::pair<int, std::string> cases[] = {{EIO, "Input/output error"},
                                                 {EMFILE, "Too many open files"}};
    int n = 0;
    for (const auto& [failure, reason] : cases) {
        SCOPED_TRACE(reason);
        ++n;
        const std::string beside =
            write("notes-" + std::to_string(n) + ".txt", randomBytes(1000, 10 + n));
        FolderOpenFailures failures;
        failures.fail(docs, failure);
        // As at the service's start.
        config->setNeedFullScan(true);
        StderrCapture log(root_ / "log");
        std::optional<QVRError> error = runBackup();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->message(), "Could not read " + docs + ": " + reason);
        EXPECT_EQ(log.text().find("Removing"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("Uploaded " + beside), std::string::npos) << log.text();
        EXPECT_TRUE(config->needFullScan());
    }

    const std::string changed = write("docs/b.txt", randomBytes(2200, 3));
    StderrCapture log(root_ / "log");
    std::optional<QVRError> error = runBackup();
    ASSERT_FALSE(error.has_value()) << error->message();
    EXPECT_EQ(log.text().find("Removing"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Uploaded " + changed), std::string::npos) << log.text();
    EXPECT_FALSE(config->needFullScan());
}

// A changed file that change detection cannot look at (here a link that loops stands where its
// folder was) is no deletion: the run fails naming it and the reason, and the next run, able to
// look, sends it.
TEST_F(BackupRunResultTest, AFileChangeDetectionCannotLookAtIsNotRecordedDeleted) {
    const std::string mail = source_ + "/mail";
    const std::string inbox = write("mail/inbox", randomBytes(2000, 4));
    Configuration::configuration()->setNeedFullScan(true);
    ASSERT_EQ(runBackup(), std::nullopt);

    std::filesystem::rename(mail, mail + ".aside");
    std::filesystem::create_symlink("mail", mail);
    // What the service's updater does with the watcher's report of a change to the file.
    auto config = Configuration::configuration();
    ScanCacheChange event;
    event.filename = inbox;
    event.type = ScanCacheUpdateTypeModified;
    event.filesystem = true;
    ASSERT_TRUE(config->scanCache()->addChangeEvents({event}));
    {
        StderrCapture log(root_ / "log");
        std::optional<QVRError> error = runBackup();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->message(),
                  "Could not read " + inbox + ": Too many levels of symbolic links");
        EXPECT_EQ(log.text().find("Removing"), std::string::npos) << log.text();
    }

    std::filesystem::remove(mail);
    std::filesystem::rename(mail + ".aside", mail);
    writeFile(inbox, randomBytes(2100, 5));
    StderrCapture log(root_ / "log");
    std::optional<QVRError> error = runBackup();
    ASSERT_FALSE(error.has_value()) << error->message();
    EXPECT_EQ(log.text().find("Removing"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Uploaded " + inbox), std::string::npos) << log.text();
}

// A tree deeper than PATH_MAX is catalogued whole by the scan, so none of its files is taken
// for deleted; change detection names a file by its path, which the kernel refuses there: the
// run sends the rest and fails naming the first such file and the reason.
TEST_F(BackupRunResultTest, AFileDeeperThanPathMaxIsNamedNotSkipped) {
    const std::string beside = write("notes.txt", randomBytes(1000, 6));
    const std::string top = source_ + "/deep";
    std::filesystem::create_directories(top);
    const int levels = 2 * PATH_MAX / 200;
    const std::string deepest = makeDeepTree(top, levels, std::string(199, 'd'));
    Configuration::configuration()->setNeedFullScan(true);
    StderrCapture log(root_ / "log");
    std::optional<QVRError> error = runBackup();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message().find(": File name too long ("), std::string::npos)
        << error->message();
    EXPECT_EQ(error->message().find("Could not read " + top + "/"), 0u) << error->message();
    EXPECT_NE(log.text().find("Uploaded " + beside), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Uploaded " + top + "/f"), std::string::npos) << log.text();
    EXPECT_EQ(Configuration::configuration()->scanCache()->countFiles(), 1 + levels);
    EXPECT_EQ(std::system(("rm -rf '" + top + "'").c_str()), 0);
}

}  // namespace
}  // namespace tavi::test
