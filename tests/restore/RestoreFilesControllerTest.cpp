/*
 * Tests RestoreFilesController on its own, opening a fixture manifest copied to manifestPath_.
 * context() wires the controller to recording alerts, delayed calls, a folder chooser and
 * notifications. It also injects functions that open the manifest, report free space and open the
 * restore queue, so a test can change any one of them. Each test starts the controller, waits for
 * setup and then drives the date menu, the browser selection, the destination and the restore
 * buttons. It checks the alerts by key, the window's labels and what the queue under queueFolder_
 * holds. Whether a deployment file exists decides how far a restore gets: without one it stops at
 * the key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColumnView>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>

#include "widgets/QVRUserNotifications.h"
#include "foundation/AppPaths.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/StringAdditions.h"
#include "model/Configuration.h"
#include "model/RestoreQueue.h"
#include "model/SettingsKeys.h"
#include "restore/RestoreBrowserModel.h"
#include "restore/RestoreFilesController.h"
#include "restore/RestoreTestSupport.h"
#include "restore/RestoreWindow.h"
#include "restore/SelectionStatistics.h"
#include "support/HostileNames.h"
#include "widgets/WidgetTestSupport.h"

namespace tavi {
namespace {

constexpr int kPatienceMs = 20000;  // only a broken controller waits this long
// A single NUL character, used to put a NUL inside one part of a destination path.
const std::string kNul(1, '\0');

// Writes a deployment file at the default path below the TAVI root, with keys made of one repeated
// character. With it present a restore gets past the key step, as far as the free-space check.
void writeDeploymentFile() {
    writeFile(rootedPath(DeploymentSettings::kDefaultPath),
              "root_admin_number=1234\nproduct_code_name=tavi\ndomain=tavi.test\ngeneric_key=" +
                  std::string(56, 'g') + "\nconfiguration_key=" + std::string(48, 'c') +
                  "\nmanifest_hash_start=" + std::string(40, '0') +
                  "\ndownload_base_url=https://updates.tavi.test/\n"
                  "error_link_format=https://help.tavi.test/%@\n");
}

// The restore window over data/browse.manifest, without a storage server: the manifest sync at
// start fails quietly, and a restore never gets as far as the server.
class RestoreFilesControllerTest : public testing::Test {
  protected:
    void SetUp() override {
        // With the variable unset, DeploymentSettings reads only the default path, which tests
        // write with writeDeploymentFile and remove again.
        unsetenv(DeploymentSettings::kPathVariable);
        // Copies the fixture manifest to manifestPath_; every controller in these tests opens it
        // through context().
        ASSERT_NE(browseManifest(manifestPath_), nullptr);
        // desktop_ has to exist to be taken as the first destination.
        std::filesystem::create_directories(desktop_);
    }

    // Each call builds a fresh context, so a test can change one field and pass it to
    // started(given).
    RestoreContext context() {
        RestoreContext context;
        context.alerts = &alerts_;
        context.delayedCalls = &delayedCalls_;
        context.folderChooser = &chooser_;
        context.notifications = &notifications_;
        context.openManifest = [this] { return SQLiteManifest::open(manifestPath_); };
        // Logs each asked path when freeSpaceAsked_ is set, then answers freeSpace_, which a test
        // may lower or empty.
        context.freeSpace = [this](const std::string& path) {
            if (freeSpaceAsked_) freeSpaceAsked_->push_back(path);
            return freeSpace_;
        };
        // Opens the queue in queueFolder_; the controller gets any reason the queue cannot be kept
        // through problem.
        context.openRestoreQueue = [this](std::string* problem) { return queue(problem); };
        // "/home/ann" matches the paths in the fixture manifest; the folder need not exist on
        // disk.
        context.homeFolder = "/home/ann";
        context.desktopFolder = desktop_;
        return context;
    }

    std::unique_ptr<RestoreFilesController> started() { return started(context()); }

    std::unique_ptr<RestoreFilesController> started(RestoreContext given) {
        // Takes the given context, so a test can start a controller with a changed opener or
        // folder.
        auto controller = std::make_unique<RestoreFilesController>(std::move(given));
        controller->awakeFromNib();
        EXPECT_TRUE(QTest::qWaitFor([&] { return controller->setupFinished(); }, kPatienceMs));
        return controller;
    }

    // The selection text once its count has ended.
    static std::string settledSelectionText(RestoreFilesController& controller) {
        QLabel* label = controller.window().selectionInfoText();
        // Waits until the count is done: the label is neither empty nor the calculating
        // placeholder.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                QString text = label->text();
                return !text.isEmpty() && text != SelectionStatistics::kCalculating;
            },
            kPatienceMs));
        return label->text().toStdString();
    }

    // Finds the enabled menu row tagged with epoch; day rows are disabled, so only backup times
    // match. Returns -1 if none does.
    static int menuIndexOf(RestoreFilesController& controller, int64_t epoch) {
        QComboBox* menu = controller.window().datePicker();
        for (int i = 0; i < menu->count(); ++i) {
            if (controller.window().backupTimeTag(i) == epoch &&
                (menu->model()->flags(menu->model()->index(i, 0)) & Qt::ItemIsEnabled)) {
                return i;
            }
        }
        return -1;
    }

    // Each call opens the queue folder afresh, so saved() reads what the controller wrote.
    std::unique_ptr<RestoreQueue> queue(std::string* problem = nullptr) {
        return RestoreQueue::open(queueFolder_, problem);
    }
    size_t savedFiles() { return queue()->saved().files.size(); }

    ScopedTaviRoot root_;
    const std::string manifestPath_ = root_ / "manifest.db";
    const std::string desktop_ = root_ / "home/ann/Desktop";
    const std::string queueFolder_ = root_ / "home/ann/.local/state/tavi";
    FakeAlerts alerts_;
    FakeDelayedCalls delayedCalls_;
    FakeFolderChooser chooser_;
    std::vector<std::string> shownNotifications_;
    QVRUserNotifications notifications_{
        std::make_unique<RecordingNotificationClient>(shownNotifications_)};
    // Defaults to 2^40 bytes, far above any selection here, so only tests that lower it meet the
    // space check.
    std::optional<uint64_t> freeSpace_ = uint64_t(1) << 40;
    // When set, points at a test's vector that logs the paths the controller asked free space for.
    std::vector<std::string>* freeSpaceAsked_ = nullptr;
};

TEST_F(RestoreFilesControllerTest, StartUpShowsAllFilesOnTheHomeFolderWithTheBackupTimes) {
    auto controller = started();
    RestoreWindow& window = controller->window();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.splashWindow()->isVisible());

    QComboBox* menu = window.datePicker();
    std::vector<std::string> titles;
    for (int i = 0; i < menu->count(); ++i) titles.push_back(menu->itemText(i).toStdString());
    // Day rows sit between the backup times and are disabled, as index 1 shows; times carry their
    // epoch as a tag.
    EXPECT_EQ(titles, (std::vector<std::string>{"All Files", "11/15/23", "12:10 AM", "11/14/23",
                                                "11:53 PM", "10:13 PM"}));
    EXPECT_FALSE(menu->model()->flags(menu->model()->index(1, 0)) & Qt::ItemIsEnabled);
    EXPECT_EQ(window.backupTimeTag(2), kThirdBackup);
    EXPECT_EQ(menu->currentIndex(), 0);

    EXPECT_EQ(controller->selectedEpoch(), kEpochLatest);
    EXPECT_EQ(controller->browserPath(), "/home/ann");
    EXPECT_EQ(window.destinationTextField()->text(), "Desktop");
    // The home folder is what is selected at first: everything below it.
    EXPECT_EQ(settledSelectionText(*controller), "1.2 KB in 15 files selected");
    // Start-up leaves one call delayed by one second; later tests fire it to run the check for an
    // unrestored queue.
    ASSERT_EQ(delayedCalls_.pending.size(), 1u);
    EXPECT_EQ(delayedCalls_.pending.begin()->second.seconds, 1.0);
}

TEST_F(RestoreFilesControllerTest, WithoutADesktopFolderTheHomeFolderIsTheFirstDestination) {
    // Without the desktop folder the destination falls back to homeFolder, set here to a folder
    // that exists.
    std::filesystem::remove(desktop_);
    const std::string home = root_ / "home/ann";
    RestoreContext withoutDesktop = context();
    withoutDesktop.homeFolder = home;
    auto controller = started(std::move(withoutDesktop));
    EXPECT_EQ(controller->destinationPath(), home);
    EXPECT_EQ(controller->window().destinationTextField()->text(), "ann");
    controller->clickRestoreFiles();
    ASSERT_FALSE(alerts_.keys().empty());
    // The home folder passes as a folder, so any first alert comes from a later check.
    EXPECT_NE(alerts_.keys().front(), "chooseDestination") << "the offered folder is refused";
}

TEST_F(RestoreFilesControllerTest, AManifestThatRefusesThisUserIsSaidSoInTheWindow) {
    // The manifest fails to open both times; only when manifestAccessDenied says so does the
    // window show the refusal text.
    for (bool denied : {true, false}) {
        RestoreContext unreadable = context();
        unreadable.openManifest = [] { return nullptr; };
        unreadable.manifestAccessDenied = [denied] { return denied; };
        auto controller = started(std::move(unreadable));
        const std::string text = controller->window().selectionInfoText()->text().toStdString();
        if (denied) {
            EXPECT_EQ(text, RestoreFilesController::kAccessDeniedText);
            EXPECT_NE(text.find("group \"tavi\""), std::string::npos);
        } else {
            EXPECT_EQ(text, "") << "only a refusal is told as one";
        }
        EXPECT_TRUE(alerts_.shown.empty());
    }
}

// A queue that cannot be kept is said once, in the window, with why; a restore still runs.
TEST_F(RestoreFilesControllerTest, AQueueThatCannotBeKeptIsSaidInTheWindowWithWhy) {
    {
        auto controller = started();
        EXPECT_TRUE(controller->window().queueNoticeText()->isHidden()) << "a queue is kept";
    }
    // 0770 makes the queue folder writable by group, which the queue refuses, as the notice text
    // states.
    ASSERT_EQ(chmod(queueFolder_.c_str(), 0770), 0);
    auto controller = started();
    QLabel* notice = controller->window().queueNoticeText();
    EXPECT_FALSE(notice->isHidden());
    EXPECT_EQ(notice->textFormat(), Qt::PlainText) << "it names a folder";
    EXPECT_EQ(notice->text().toStdString(),
              "A restore that is interrupted cannot be resumed: " + queueFolder_ +
                  " is writable by group or others.");
    // Firing the delayed calls runs the start-up checks, and even then the notice raises no alert.
    delayedCalls_.fireAll();
    EXPECT_TRUE(alerts_.shown.empty()) << "said in the window, not by an alert";
}

// The folders that the resume offer and the queue notice name show escaped: a line feed, a
// bidirectional control or a backslash can neither break nor reorder the text, nor pass for
// another folder's name.
TEST_F(RestoreFilesControllerTest, TheOfferAndTheNoticeShowFolderNamesEscaped) {
    const std::string hostile = "new\nline\u202Egpj.sh\\x1B\x1b]0;t\x07";
    const std::string shown = "new\\nline\\u202Egpj.sh\\\\x1B\\x1B]0;t\\x07";
    writeDeploymentFile();
    const std::string folder = desktop_ + "/" + hostile;
    std::filesystem::create_directories(folder);
    // The queue's one file lies inside the hostile folder, which is also its root; declining with
    // Alternate keeps anything from restoring.
    queue()->save({{"/home/ann/notes.txt", kThirdBackup, folder + "/notes.txt", 30,
                    "NSFileTypeRegular"}},
                  folder);
    alerts_.answer = [](const FakeAlerts::Shown&) { return Alerts::Answer::Alternate; };
    {
        auto controller = started();
        delayedCalls_.fireAll();
        ASSERT_EQ(alerts_.keys(), (std::vector<std::string>{"incompleteRestore"}));
        EXPECT_EQ(alerts_.shown[0].text,
                  "Your last restore ended with 1 file unrestored. Would you like to continue "
                  "restoring it to the folder \u201C" +
                      desktop_ + "/" + shown + "\u201D?");
    }

    // A group-writable queue folder with the hostile name makes the notice name it, escaped, after
    // root_.
    const std::string refused = root_ / hostile;
    std::filesystem::create_directories(refused);
    ASSERT_EQ(chmod(refused.c_str(), 0770), 0);
    RestoreContext unkept = context();
    unkept.openRestoreQueue = [refused](std::string* problem) {
        return RestoreQueue::open(refused, problem);
    };
    auto controller = started(std::move(unkept));
    EXPECT_EQ(controller->window().queueNoticeText()->text().toStdString(),
              "A restore that is interrupted cannot be resumed: " + root_.path() + "/" + shown +
                  " is writable by group or others.");
}

TEST_F(RestoreFilesControllerTest, ABackupTimeShowsItsFilesAndKeepsThePathWhileItExists) {
    auto controller = started();
    // Selecting docs and making it the current index makes docs the browser's path.
    selectInBrowser(*controller, {"/home/ann/docs"});
    controller->window().fileBrowser()->setCurrentIndex(controller->browserModel().indexForNode(
        controller->rootPathNode()->nodeAtRelativePath("/home/ann/docs").get()));

    // changeDate takes a menu index, looked up by epoch.
    controller->changeDate(menuIndexOf(*controller, kSecondBackup));
    EXPECT_EQ(controller->selectedEpoch(), kSecondBackup);
    EXPECT_EQ(controller->browserPath(), "/home/ann/docs");
    EXPECT_EQ(controller->rootPathNode()->epoch(), kSecondBackup);

    // docs did not exist at the first backup: the home folder is shown instead.
    controller->changeDate(menuIndexOf(*controller, kFirstBackup));
    EXPECT_EQ(controller->browserPath(), "/home/ann");
    PathNode::Ptr notes = controller->rootPathNode()->nodeAtRelativePath("/home/ann/notes.txt");
    ASSERT_NE(notes, nullptr);
    // notes.txt had 10 bytes at the first backup, fewer than the 30 it has later.
    EXPECT_EQ(notes->size(), 10u);

    // The same backup time again keeps the tree as it is.
    const RestorePathNode* root = controller->rootPathNode().get();
    // Choosing the backup time already shown keeps the same node tree, checked by pointer.
    controller->changeDate(menuIndexOf(*controller, kFirstBackup));
    EXPECT_EQ(controller->rootPathNode().get(), root);
}

TEST_F(RestoreFilesControllerTest, TheSelectionTextTotalsEverySelectedItem) {
    auto controller = started();
    settledSelectionText(*controller);
    // Clearing the label means the wait can only end on a text from the new selection.
    controller->window().selectionInfoText()->clear();
    selectInBrowser(*controller, {"/home/ann/docs", "/home/ann/notes.txt"});
    // Clearing the selection first counts an empty one, whose text may land before the last.
    QLabel* label = controller->window().selectionInfoText();
    // The totals count the files below docs as well as notes.txt, though only two items are
    // selected.
    EXPECT_TRUE(QTest::qWaitFor([&] { return label->text() == "54 B in 4 files selected"; },
                                kPatienceMs))
        << label->text().toStdString();
    EXPECT_EQ(controller->selectedPathNodes().size(), 2u);
}

TEST_F(RestoreFilesControllerTest, TheDestinationMustBeAFolderAndANonEmptyOneNeedsConsent) {
    struct Case {
        std::string destination;
        Alerts::Answer answer;
        std::vector<std::string> alerts;
        bool restores;
    };
    writeFile(root_ / "full/old.txt", "old");
    // Empty and missing paths are refused as no folder; a folder with files needs consent, and a
    // refusal stops everything. Consent, or the empty desktop, saves the queue and then fails at
    // the key.
    const Case cases[] = {
        {"", Alerts::Answer::Default, {"chooseDestination"}, false},
        {root_ / "missing", Alerts::Answer::Default, {"chooseDestination"}, false},
        {root_ / "full", Alerts::Answer::Alternate, {"destinationNotEmpty"}, false},
        // Consent given: the restore goes ahead as far as the key (no deployment file here).
        {root_ / "full", Alerts::Answer::Default, {"destinationNotEmpty", "restoreError"}, true},
        {desktop_, Alerts::Answer::Default, {"restoreError"}, true},
    };
    auto controller = started();
    selectInBrowser(*controller, {"/home/ann/notes.txt"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        alerts_.shown.clear();
        alerts_.answer = [&](const FakeAlerts::Shown&) { return c.answer; };
        // Every case reuses the one controller and the notes.txt selection made above.
        controller->setDestinationPath(c.destination);
        controller->clickRestoreFiles();
        EXPECT_EQ(alerts_.keys(), c.alerts);
        EXPECT_EQ(savedFiles(), c.restores ? 1u : 0u);
        EXPECT_FALSE(controller->window().statusPanel()->isVisible());
        // Clearing the queue after each case lets savedFiles count only the next case's work.
        queue()->clear();
    }

    // "Restore to…" asks for the folder and makes the same checks.
    alerts_.shown.clear();
    // The chosen folder is the one with old.txt, so the same consent alert comes first.
    chooser_.folder = root_ / "full";
    controller->clickRestoreTo();
    EXPECT_EQ(alerts_.keys(), (std::vector<std::string>{"destinationNotEmpty", "restoreError"}));
    // The saved queue's root is the chosen folder, not the destination field's.
    EXPECT_EQ(queue()->saved().root, root_ / "full");
}

// A file's name is data: whole on its row of the browser with the line feed as "\n", and the
// destination's label and tool tip show a folder's name as text, never as markup.
TEST_F(RestoreFilesControllerTest, NamesShowWholeAndAsText) {
    // Markup and a line feed in one name, which must show as text.
    const std::string name = "<font size=7 color=red>x\ny";
    {
        auto manifest = SQLiteManifest::open(manifestPath_);
        // A file row and a patch row tied to it through last_insert_rowid() make the browser list
        // the name.
        manifest->db().executeUpdate("INSERT INTO files (filename) VALUES (?1)",
                                     {SQLiteValue("/home/ann/bad/" + name)});
        manifest->db().executeUpdate(
            "INSERT INTO patches VALUES (last_insert_rowid(), 1700000000, 0, 0, 4, -1, "
            "zeroblob(20), 4, 0)");
    }
    auto controller = started();
    PathNode::Ptr node = controller->rootPathNode()->nodeAtRelativePath("/home/ann/bad/" + name);
    ASSERT_NE(node, nullptr);
    // The line feed shows as \n and the markup stays as written.
    EXPECT_EQ(controller->browserModel().indexForNode(node.get()).data().toString(),
              "<font size=7 color=red>x\\ny");

    const std::string destination = root_ / name;
    std::filesystem::create_directories(destination);
    controller->setDestinationPath(destination);
    QLabel* label = controller->window().destinationTextField();
    // Plain text keeps Qt from rendering the font tag in the folder's name.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), "<font size=7 color=red>x\\ny");
    EXPECT_EQ(toolTipText(label->toolTip()),
              QString::fromStdString(root_.path() + "/<font size=7 color=red>x\\ny"));
}

// Every name of the hostile table shows in the browser as the windows show names, and no two
// alike.
TEST_F(RestoreFilesControllerTest, HostileNamesShowEscapedAndApartInTheBrowser) {
    {
        auto manifest = SQLiteManifest::open(manifestPath_);
        // Each hostile name becomes its own file under /home/ann/bad with one patch row.
        for (const HostileName& hostile : hostileNames()) {
            manifest->db().executeUpdate("INSERT INTO files (filename) VALUES (?1)",
                                         {SQLiteValue("/home/ann/bad/" + hostile.name)});
            manifest->db().executeUpdate(
                "INSERT INTO patches VALUES (last_insert_rowid(), 1700000000, 0, 0, 4, -1, "
                "zeroblob(20), 4, 0)");
        }
    }
    auto controller = started();
    // Returns the browser's text for a name, or an empty string after a failed expectation when
    // the node is missing.
    auto shown = [&](const std::string& name) {
        PathNode::Ptr node =
            controller->rootPathNode()->nodeAtRelativePath("/home/ann/bad/" + name);
        EXPECT_NE(node, nullptr) << testing::PrintToString(name);
        if (!node) return std::string();
        return controller->browserModel().indexForNode(node.get()).data().toString().toStdString();
    };
    for (const HostileName& hostile : hostileNames()) {
        SCOPED_TRACE(hostile.what);
        EXPECT_EQ(shown(hostile.name), stringForShowingName(hostile.name));
    }
    // No two hostile names may show alike in the browser.
    expectEachNameShownApart("restore browser", shown);
}

TEST_F(RestoreFilesControllerTest, NothingSelectedAsksForASelectionAndClosesTheSheet) {
    auto controller = started();
    selectInBrowser(*controller, {});
    // With nothing selected only the selectFiles alert shows, and no restore starts.
    controller->clickRestoreFiles();
    ASSERT_EQ(alerts_.keys(), (std::vector<std::string>{"selectFiles"}));
    EXPECT_EQ(alerts_.shown[0].title, "Please select one or more files");
    EXPECT_FALSE(controller->window().statusPanel()->isVisible());
    EXPECT_FALSE(controller->restoring());
}

TEST_F(RestoreFilesControllerTest, WithoutItsKeyNothingIsRestored) {
    struct Case {
        const char* what;
        int32_t encryptionType;
        std::optional<Bytes> storedKey;
        bool deployment;
        const char* reason;
    };
    // Type 1 with no stored key, type 0 with no deployment file, and type 1 with an empty key,
    // which counts as none stored.
    const Case cases[] = {
        {"a personal key that this computer does not have", 1, std::nullopt, true,
         "no personal key is stored"},
        {"the generic key without a deployment file", 0, std::nullopt, false, "deployment"},
        {"an empty personal key", 1, Bytes(), true, "no personal key is stored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The deployment file is written only where the generic key must be present, so the
        // personal key alone stops the restore.
        if (c.deployment) writeDeploymentFile();
        auto configuration = Configuration::configuration();
        configuration->setIntSetting(c.encryptionType, QVREncryptionTypeKey);
        if (c.storedKey) configuration->setPrivateEncryptionKey(*c.storedKey);
        auto controller = started();
        selectInBrowser(*controller, {"/home/ann/notes.txt"});
        alerts_.shown.clear();
        controller->clickRestoreFiles();
        ASSERT_EQ(alerts_.keys(), (std::vector<std::string>{"restoreError"}));
        EXPECT_EQ(alerts_.shown[0].title, "Error restoring files");
        EXPECT_NE(alerts_.shown[0].text.find(c.reason), std::string::npos) << alerts_.shown[0].text;
        EXPECT_FALSE(controller->restoring());
        EXPECT_TRUE(shownNotifications_.empty());
        // The files stay saved, to be offered again once the key is there.
        EXPECT_EQ(savedFiles(), 1u);
        // Removed so the next case starts without a deployment file, as the second case needs.
        std::filesystem::remove(rootedPath(DeploymentSettings::kDefaultPath));
    }
}

TEST_F(RestoreFilesControllerTest, FreeSpaceEqualToTheTotalIsNotEnough) {
    writeDeploymentFile();
    auto controller = started();
    selectInBrowser(*controller, {"/home/ann/notes.txt", "/home/ann/photo.jpg"});
    freeSpace_ = 160;  // notes.txt 30, photo.jpg 100 and its resource fork 30
    alerts_.answer = [](const FakeAlerts::Shown&) { return Alerts::Answer::Alternate; };
    // The free space equals the 160 B total, and the restore is still refused: it needs more than
    // the total.
    controller->clickRestoreFiles();
    ASSERT_EQ(alerts_.keys(), (std::vector<std::string>{"notEnoughSpace"}));
    EXPECT_EQ(alerts_.shown[0].text,
              "There is 160 B free on the target device, but 160 B is needed to restore all "
              "selected files.");
    EXPECT_FALSE(controller->restoring());
    EXPECT_FALSE(controller->window().statusPanel()->isVisible());
    // Declining the space alert still leaves the queue saved: three entries, the fork marked on
    // photo.jpg, the root the desktop.
    RestoreQueue::Saved saved = queue()->saved();
    ASSERT_EQ(saved.files.size(), 3u);
    EXPECT_TRUE(saved.files.at("/home/ann/photo.jpg").hasResourceFork);
    EXPECT_FALSE(saved.files.at("/home/ann/notes.txt").hasResourceFork);
    EXPECT_EQ(saved.root, desktop_);
}

// Nothing reads manifest.db's old queue table any more: the queue is the user's own file. This
// guards against reading that table again, as any member of group tavi may write manifest.db:
// rows planted there for this user are never offered or restored. The first would pass the
// queue's own checks (its destination lies below its root, a folder of the planter's choosing);
// the second names a way out through a name the kernel reads as "..".
TEST_F(RestoreFilesControllerTest, TheSharedManifestsOldQueueTableIsNeverReadAgain) {
    // With the deployment file present, a restore started from a planted row could get past the
    // key, so its absence is not what stops it.
    writeDeploymentFile();
    std::unique_ptr<SQLiteManifest> manifest = SQLiteManifest::open(manifestPath_);
    const std::string home = root_ / "home/ann";
    struct Planted {
        std::string destination;
        std::string root;
    };
    // The first row stays inside its root; the second reaches out through ".." followed by a NUL.
    const Planted planted[] = {
        {home + "/.bashrc", home},
        {desktop_ + "/.." + kNul + "x/.bashrc", desktop_},
    };
    for (const Planted& row : planted) {
        manifest->db().executeUpdate(
            "INSERT INTO restoring_files (filename, epoch, filesize, destination, filetype, "
            "hasfork, owner, root) VALUES ('/home/ann/notes.txt', ?1, 30, ?2, "
            "'NSFileTypeRegular', 0, ?3, ?4)",
            {SQLiteValue(kThirdBackup), SQLiteValue(row.destination),
             SQLiteValue(static_cast<int64_t>(getuid())), SQLiteValue(row.root)});
    }
    auto controller = started();
    // Both the delayed start-up check and an explicit one run, and neither finds anything.
    delayedCalls_.fireAll();
    controller->checkForUnrestoredFiles();
    EXPECT_TRUE(alerts_.shown.empty());
    EXPECT_FALSE(controller->restoring());
    EXPECT_TRUE(shownNotifications_.empty());
}

TEST_F(RestoreFilesControllerTest, TheUsersOwnRestoreIsOfferedIntoItsFolderByName) {
    writeDeploymentFile();
    const RestoreFile notes{"/home/ann/notes.txt", kThirdBackup, desktop_ + "/notes.txt", 30,
                            "NSFileTypeRegular"};
    const RestoreFile link{"/home/ann/link", kFirstBackup, desktop_ + "/link", 12,
                           "NSFileTypeSymbolicLink"};
    struct Case {
        std::vector<RestoreFile> files;
        std::string text;
    };
    // Builds the offer text: "these files" for two or more, "it" for one.
    auto offer = [&](const std::string& files, const std::string& what) {
        return "Your last restore ended with " + files +
               " unrestored. Would you like to continue restoring " + what +
               " to the folder \u201C" + desktop_ + "\u201D?";
    };
    const Case cases[] = {
        {{notes, link}, offer("2 files", "these files")},
        {{notes}, offer("1 file", "it")},
    };
    alerts_.answer = [](const FakeAlerts::Shown&) { return Alerts::Answer::Alternate; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files.size());
        alerts_.shown.clear();
        // The queue is saved before the start, so the delayed check finds it.
        queue()->save(c.files, desktop_);
        auto controller = started();
        delayedCalls_.fireAll();
        ASSERT_EQ(alerts_.keys(), (std::vector<std::string>{"incompleteRestore"}));
        EXPECT_EQ(alerts_.shown[0].title, "Incomplete Restore");
        EXPECT_EQ(alerts_.shown[0].text, c.text);
        EXPECT_EQ(alerts_.shown[0].defaultButton, "Continue Restore");
        // Declined: the queue is gone and nothing is offered any more.
        EXPECT_EQ(savedFiles(), 0u);
        controller->checkForUnrestoredFiles();
        EXPECT_EQ(alerts_.shown.size(), 1u);
    }

    // Accepted: the restore goes on into the queue's folder (as far as the free space, which is
    // declined here). A row that names a way out of it, though in the user's own file, is left
    // out.
    queue()->save({notes, link}, desktop_);
    // Editing the queue file directly puts an escaping destination into the user's own queue, past
    // RestoreQueue's save.
    SQLiteDatabase raw;
    raw.open(queueFolder_ + "/" + RestoreQueueDatabase::kFileName);
    raw.executeUpdate("UPDATE restoring_files SET destination = ?1 WHERE filename = ?2",
                      {SQLiteValue(desktop_ + "/.." + kNul + "/link"), SQLiteValue(link.filename)});
    std::vector<std::string> spaceAskedFor;
    freeSpaceAsked_ = &spaceAskedFor;
    // 10 B is below the 30 B notes.txt needs, so the space check refuses the resumed restore.
    freeSpace_ = 10;
    alerts_.shown.clear();
    alerts_.answer = [](const FakeAlerts::Shown& alert) {
        return alert.key == "incompleteRestore" ? Alerts::Answer::Default
                                                : Alerts::Answer::Alternate;
    };
    auto controller = started();
    delayedCalls_.fireAll();
    ASSERT_EQ(alerts_.keys(), (std::vector<std::string>{"incompleteRestore", "notEnoughSpace"}));
    // The link row with the escaping destination is left out, so only one file is offered.
    EXPECT_NE(alerts_.shown[0].text.find("with 1 file unrestored"), std::string::npos);
    EXPECT_EQ(alerts_.shown[1].text,
              "There is 10 B free on the target device, but 30 B is needed to restore all "
              "selected files.");
    // Free space is asked for notes.txt's destination alone; the left-out link is never measured.
    EXPECT_EQ(spaceAskedFor, (std::vector<std::string>{desktop_ + "/notes.txt"}));
    EXPECT_FALSE(controller->restoring());
}

}  // namespace
}  // namespace tavi
