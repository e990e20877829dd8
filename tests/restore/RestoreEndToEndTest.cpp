/*
 * Drives the restore window end to end against a test storage server started for each test. SetUp
 * starts the server, registers a machine, points the deployment variable at the file the server
 * wrote and stores the account in the configuration. backup() then encrypts and uploads files
 * through the storage client, and started() opens the controller, which reads the manifest from
 * the server. Each test selects paths in the browser, clicks a restore button and waits for the
 * restore thread. It then compares the destination tree, the notifications recorded into shown_,
 * the alerts shown and the entries left in the user's restore queue.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QColumnView>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <random>

#include "desktop/DesktopTestSupport.h"
#include "widgets/QVRUserNotifications.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/StringAdditions.h"
#include "model/Configuration.h"
#include "model/KorvelClientFactory.h"
#include "model/RestoreQueue.h"
#include "model/SettingsKeys.h"
#include "restore/RestoreBrowserModel.h"
#include "restore/RestoreFilesController.h"
#include "restore/RestoreTestSupport.h"
#include "restore/RestoreWindow.h"
#include "testserver/TestServerProcess.h"
#include "transfer/Encrypter.h"
#include "transfer/KorvelClient.h"
#include "transfer/KorvelTestItems.h"
#include "widgets/ShownNames.h"
#include "widgets/WidgetTestSupport.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
constexpr int kPatienceMs = 30000;  // only a broken restore waits this long

// One file to back up: its path as the server will list it and its plain content; when link is
// true, plain is the target the link points to.
struct Upload {
    std::string name;
    std::string plain;
    bool link = false;
};

// Every entry below root by relative path: "L:" and the target for links, "F:" and the bytes,
// "D" for folders.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    // The iterator does not follow a link to a folder by default, so a linked folder is recorded
    // once, as its target, and not walked.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).string();
        // Links are tested first because is_regular_file and is_directory look through the link to
        // its target and would record the target's kind instead.
        if (entry.is_symlink()) {
            tree[relative] = "L:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            tree[relative] = "F:" + readFile(entry.path());
        } else if (entry.is_directory()) {
            tree[relative] = "D";
        }
    }
    return tree;
}

std::string randomBytes(size_t size) {
    // A fixed seed gives the same bytes on every run, so a failed comparison can be repeated; each
    // draw is narrowed to a single char.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Tavi Restore against tavi-testserver: the stored account of a TAVI_ROOT of its own, the
// deployment file the server wrote, files backed up by the storage client, and the window
// driven as the user drives it.
class RestoreEndToEndTest : public ::testing::Test {
  protected:
    // The server, the deployment variable and the stored account must all be in place before
    // backup() or started(), since both read the Configuration and the deployment settings.
    void SetUp() override {
        server_ = std::make_unique<testing::TestServerProcess>(std::vector<std::string>{}, -1);
        server_->registerMachine(0);
        deployment_ = std::make_unique<ScopedEnvironment>(
            DeploymentSettings::kPathVariable, (server_->folder() / "deployment.conf").string());
        std::unique_ptr<Configuration> config = Configuration::configuration();
        config->setUsername(testing::kEmail);
        config->setPassword(testing::kPassword);
        config->setSetting(SQLiteValue(testing::kMachine), QVRMachineIdKey);
        fs::create_directories(destination_);
        fs::create_directories(uploads_);
    }

    // Copies the deployment's generic key into Bytes; it is the default key for backup(), matching
    // a configuration with no personal key set.
    static Bytes genericKey() {
        const std::string& key = DeploymentSettings::current()->genericKey();
        return Bytes(key.begin(), key.end());
    }

    // One backup of the files (the bytes encrypted under key) and a category map.
    void backup(const std::vector<Upload>& files, const Bytes& key = genericKey()) {
        std::unique_ptr<Configuration> config = Configuration::configuration();
        std::unique_ptr<KorvelClient> client = KorvelClientFactory::clientForConfiguration(*config);
        Encrypter encrypter(key);
        KorvelClient::UploadBatch batch;
        // Each item's content is encrypted before upload, so the server holds only ciphertext; the
        // upload items are written under uploads_.
        auto add = [&](const std::string& name, const std::string& plain, bool link) {
            Bytes data = *encrypter.encryptData(Bytes(plain.begin(), plain.end()), true);
            batch.push_back(std::make_shared<test::TestUploadItem>(
                uploads_, name, std::string(data.begin(), data.end()), link));
        };
        for (const Upload& file : files) add(file.name, file.plain, file.link);
        // The category map goes into every batch after the listed files; it is not counted among
        // the restored files, as the 4 files below show.
        add("simple.map", "category map", false);
        KorvelClient::Error error;
        // An ASSERT in a void helper ends only backup() itself when it fails.
        ASSERT_TRUE(client->backupFiles(batch, error)) << error->message();
    }

    std::unique_ptr<RestoreFilesController> started() {
        // Fakes replace the alerts, delayed calls, folder chooser and notifications so the test
        // sees each of them; homeFolder "/data" matches the backed-up paths, and desktopFolder
        // becomes the first destination.
        RestoreContext context = RestoreContext::forCurrentUser();
        context.alerts = &alerts_;
        context.delayedCalls = &delayedCalls_;
        context.folderChooser = &chooser_;
        context.notifications = &notifications_;
        context.homeFolder = "/data";
        context.desktopFolder = destination_;
        auto controller = std::make_unique<RestoreFilesController>(std::move(context));
        controller->awakeFromNib();
        // The browser only holds the uploaded files once setup, with its manifest sync, has
        // finished, so tests select nothing before this wait ends.
        EXPECT_TRUE(QTest::qWaitFor([&] { return controller->setupFinished(); }, kPatienceMs));
        return controller;
    }

    // Waits until the restore thread has ended and its end has been shown.
    void waitForRestore(RestoreFilesController& controller) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !controller.restoring(); }, kPatienceMs));
        // Processes the events queued when the thread ended, so the end notification and the
        // result text are in place before the test checks them.
        QTest::qWait(0);
    }

    // Entries still waiting in the user's own restore queue: 0 after a finished restore, the
    // unrestored count after a cancel or close.
    size_t savedFiles() { return RestoreQueue::openForCurrentUser()->saved().files.size(); }

    // Declared first because stateHome_, destination_ and uploads_ are built from it, and members
    // are built in declared order.
    ScopedTaviRoot root_;
    // The user's own restore queue lives there.
    ScopedEnvironment stateHome_{"XDG_STATE_HOME", root_ / "state"};
    std::unique_ptr<testing::TestServerProcess> server_;
    std::unique_ptr<ScopedEnvironment> deployment_;
    const std::string destination_ = root_ / "home/ann/Desktop";
    const std::string uploads_ = root_ / "uploads";
    FakeAlerts alerts_;
    FakeDelayedCalls delayedCalls_;
    FakeFolderChooser chooser_;
    std::vector<std::string> shown_;
    // Records each notification's text into shown_; shown_ is declared earlier, so it outlives
    // this member.
    QVRUserNotifications notifications_{std::make_unique<RecordingNotificationClient>(shown_)};
};

TEST_F(RestoreEndToEndTest, AFolderComesBackByteForByte) {
    const std::string large = randomBytes(300000);
    // Covers a plain file, a file one folder deeper, an empty file and a link with a relative
    // target.
    backup({{"/data/src/a.txt", "alpha"},
            {"/data/src/sub/large.bin", large},
            {"/data/src/empty", ""},
            {"/data/src/link", "a.txt", true}});
    auto controller = started();
    // The manifest came from the server: one backup time under its day.
    EXPECT_EQ(controller->window().datePicker()->count(), 3);

    selectInBrowser(*controller, {"/data/src"});
    controller->clickRestoreFiles();
    waitForRestore(*controller);
    EXPECT_TRUE(alerts_.shown.empty()) << alerts_.shown[0].text;
    // Sizes are those the server keeps: each file padded to whole Blowfish blocks.
    EXPECT_EQ(shown_,
              (std::vector<std::string>{"Restore Started: Restoring " +
                                            stringForHumanSizeWithBytes(300032) + " (4 files)",
                                        "Restore Finished"}));
    // The selected folder arrives by name under the destination with its contents byte for byte;
    // the link comes back as a link to its relative target, not a copy.
    EXPECT_EQ(treeOf(destination_),
              (std::map<std::string, std::string>{{"src", "D"},
                                                  {"src/a.txt", "F:alpha"},
                                                  {"src/empty", "F:"},
                                                  {"src/link", "L:a.txt"},
                                                  {"src/sub", "D"},
                                                  {"src/sub/large.bin", "F:" + large}}));
    // A finished restore empties the queue, so nothing is offered at the next start.
    EXPECT_EQ(savedFiles(), 0u);
    EXPECT_FALSE(controller->window().statusPanel()->isVisible());
    // The window says so too, where no notification shows.
    EXPECT_TRUE(controller->window().restoreResultText()->isVisibleTo(&controller->window()));
    EXPECT_EQ(controller->window().restoreResultText()->text().toStdString(),
              "Restore finished: 4 files (" + stringForHumanSizeWithBytes(300032) + ") into " +
                  ShownNames::name(destination_).toStdString() + ".");

    // One file alone, into a folder chosen for it.
    shown_.clear();
    fs::create_directories(root_ / "one");
    // A separate folder keeps this second restore's output apart from the first one's.
    chooser_.folder = root_ / "one";
    selectInBrowser(*controller, {"/data/src/a.txt"});
    // Restore to takes its destination from chooser_ instead of the destination field.
    controller->clickRestoreTo();
    waitForRestore(*controller);
    // a.txt holds the 5 bytes of "alpha", padded to one 8-byte block, hence 8 B.
    EXPECT_EQ(shown_, (std::vector<std::string>{"Restore Started: Restoring 8 B (1 file)",
                                                "Restore Finished"}));
    EXPECT_EQ(readFile(root_ / "one/a.txt"), "alpha");
}

TEST_F(RestoreEndToEndTest, APersonalKeyDecryptsWhatItEncrypted) {
    const Bytes personal{'m', 'y', ' ', 'o', 'w', 'n', ' ', 'k', 'e', 'y'};
    {
        std::unique_ptr<Configuration> config = Configuration::configuration();
        // Encryption type 1 with a stored private key makes the restore decrypt with that key; the
        // backup below encrypts with the same bytes, so only a matching key brings the text back.
        config->setIntSetting(1, QVREncryptionTypeKey);
        config->setPrivateEncryptionKey(personal);
    }
    backup({{"/data/secret.txt", "for my eyes only"}}, personal);
    auto controller = started();
    selectInBrowser(*controller, {"/data/secret.txt"});
    controller->clickRestoreFiles();
    waitForRestore(*controller);
    EXPECT_TRUE(alerts_.shown.empty());
    EXPECT_EQ(readFile(destination_ + "/secret.txt"), "for my eyes only");
}

TEST_F(RestoreEndToEndTest, ACancelledRestoreResumesIntoItsFolderEvenAfterTheFolderWentAway) {
    backup({{"/data/src/one", "1"}, {"/data/src/three", "3"}, {"/data/src/two", "2"}});
    auto controller = started();
    // The server waits before each file after the first, keeping the connection alive.
    server_->setFaults("restore-delay=600000\n");
    selectInBrowser(*controller, {"/data/src"});
    controller->clickRestoreFiles();
    // One of the three files, "one", is done and two wait, so the cancel lands with two files
    // left.
    ASSERT_TRUE(QTest::qWaitFor([&] { return savedFiles() == 2; }, kPatienceMs));
    controller->window().statusPanelCancelButton()->click();

    // The offer comes after the cancel; the answer clears the delay and removes the destination,
    // so Default resumes into a folder that no longer exists and must be made again.
    alerts_.answer = [&](const FakeAlerts::Shown& alert) {
        EXPECT_EQ(alert.key, "incompleteRestore");
        EXPECT_NE(alert.text.find("ended with 2 files unrestored"), std::string::npos);
        EXPECT_NE(alert.text.find(destination_), std::string::npos) << alert.text;
        server_->setFaults("");
        fs::remove_all(destination_);
        return Alerts::Answer::Default;
    };
    // Four notifications: started and finished for the cancelled run, then the same for the
    // resumed one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown_.size() == 4; }, kPatienceMs));
    waitForRestore(*controller);
    // No alert but the offer: a cancel ends quietly, as "Restore Finished".
    EXPECT_EQ(alerts_.keys(), (std::vector<std::string>{"incompleteRestore"}));
    EXPECT_EQ(shown_[1], "Restore Finished");
    // Two 1-byte files, each padded to an 8-byte block, give 16 B.
    EXPECT_EQ(shown_[2], "Restore Started: Restoring 16 B (2 files)");
    EXPECT_EQ(shown_[3], "Restore Finished");
    // "one" is absent because the destination was removed before resuming; only the two resumed
    // files are there.
    EXPECT_EQ(treeOf(destination_), (std::map<std::string, std::string>{
                                        {"src", "D"}, {"src/three", "F:3"}, {"src/two", "F:2"}}));
    EXPECT_EQ(savedFiles(), 0u);
}

TEST_F(RestoreEndToEndTest, ClosingTheWindowStopsARunningRestoreFirst) {
    backup({{"/data/src/one", "1"}, {"/data/src/two", "2"}});
    auto controller = started();
    server_->setFaults("restore-delay=600000\n");
    bool closed = false;
    // closed becomes true only if the restore had already stopped when the window reported its
    // closing.
    controller->setClosedHandler([&] { closed = controller->restoring() == false; });
    selectInBrowser(*controller, {"/data/src"});
    controller->clickRestoreFiles();
    // One of the two files is restored and one waits, so the close comes mid-restore.
    ASSERT_TRUE(QTest::qWaitFor([&] { return savedFiles() == 1; }, kPatienceMs));
    controller->window().close();
    EXPECT_TRUE(closed);
    QTest::qWait(0);
    // Nothing the stopped thread had to show comes after the window closed.
    EXPECT_TRUE(alerts_.shown.empty());
    // The file the closed restore did not reach stays queued for a later offer.
    EXPECT_EQ(savedFiles(), 1u);
}

TEST_F(RestoreEndToEndTest, NamesThatCouldLeaveTheDestinationAreNeverRestored) {
    // Every name after the first has a ".", ".." or empty part.
    backup({{"/data/src/ok", "fine"},
            {"/data/src/../escape", "out"},
            {"/data/src/./dot", "dot"},
            {"/data/src//double", "double"},
            {"/data/src/..", "dots"}});
    auto controller = started();
    // logOf returns the warnings written under root_/log while the restore runs.
    const std::string log = logOf(QVRLogLevelWarning, root_ / "log", [&] {
        selectInBrowser(*controller, {"/data/src"});
        controller->clickRestoreFiles();
        waitForRestore(*controller);
    });
    EXPECT_NE(log.find("Skipping the manifest entry \"..\""), std::string::npos) << log;
    EXPECT_TRUE(alerts_.shown.empty());
    // Comparing from home/ann, not from Desktop, shows that nothing landed beside the destination
    // either.
    EXPECT_EQ(treeOf(root_ / "home/ann"),
              (std::map<std::string, std::string>{
                  {"Desktop", "D"}, {"Desktop/src", "D"}, {"Desktop/src/ok", "F:fine"}}));
}

// A member of group tavi writes a queue for this user into the shared manifest.db: the user's
// start-up file as the destination, the planter's chosen version as the content. Nothing is
// offered and the file stays as it was.
TEST_F(RestoreEndToEndTest, ARestorePlantedInTheSharedManifestWritesNothing) {
    backup({{"/data/planted", "echo owned"}});
    auto controller = started();
    const std::string home = root_ / "home/ann";
    writeFile(home + "/.bashrc", "mine");
    std::unique_ptr<SQLiteManifest> manifest = SQLiteManifest::defaultManifest();
    // The planted row names the latest real backup of the file, so only where the row came from
    // can keep it from restoring.
    const int64_t backupTime = manifest->patchInfo("/data/planted", kEpochLatest)->bTime();
    // The row carries this user's uid and the home folder as its root, so its destination lies
    // below its root.
    manifest->db().executeUpdate(
        "INSERT INTO restoring_files (filename, epoch, filesize, destination, filetype, hasfork, "
        "owner, root) VALUES ('/data/planted', ?1, 16, ?2, 'NSFileTypeRegular', 0, ?3, ?4)",
        {SQLiteValue(backupTime), SQLiteValue(home + "/.bashrc"),
         SQLiteValue(static_cast<int64_t>(getuid())), SQLiteValue(home)});
    // Firing the delayed calls runs the start-up check for unrestored files; the explicit call
    // runs the check once more.
    delayedCalls_.fireAll();
    controller->checkForUnrestoredFiles();
    waitForRestore(*controller);
    EXPECT_TRUE(alerts_.shown.empty());
    EXPECT_TRUE(shown_.empty());
    EXPECT_EQ(readFile(home + "/.bashrc"), "mine");
}

}  // namespace
}  // namespace tavi
