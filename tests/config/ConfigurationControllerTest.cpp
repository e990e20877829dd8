/*
 * Drives ConfigurationController through its accessors and button handlers in a temporary home
 * folder, on a volume of its own, with a stored account. open() gives the controller a Context
 * whose callbacks read and write fixture fields. A test steers sign-in answers, typed logins,
 * volumes, the set editor and backup state through those fields, and reads back requests, login
 * prefills and outward events. The churn machines run Manual, so counts change only when settle()
 * runs both to idle and delivers their cross-thread notifications. Results are checked in the
 * widgets and by reopening the configuration from state.db.
 */
#include "config/ConfigurationController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <tuple>

#include <QCheckBox>
#include <QColumnView>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTabWidget>
#include <QTableView>
#include <QUndoStack>

#include "ConfigTestSupport.h"
#include "config/BackupSetTableModel.h"
#include "foundation/ConfigurationDatabase.h"
#include "foundation/InterThreadMessaging.h"
#include "foundation/StringAdditions.h"
#include "model/BackupFilesystem.h"
#include "model/BackupSet.h"
#include "model/FilesystemBackupSet.h"
#include "model/SettingsKeys.h"
#include "runtime/ProcessRunner.h"
#include "support/HostileNames.h"
#include "widgets/QtRunLoopAdapter.h"
#include "widgets/StateProgressIndicator.h"

namespace tavi {
namespace {

// The name the fake volume list gives the home folder; every browser path into it starts with "/"
// and this name.
constexpr char kVolume[] = "Test";

// A successful answer. The tests pass -1 for an account with no storage limit.
AccountSignIn::Answer signedIn(int64_t quota) {
    return {std::nullopt, quota, 0};
}

// A refusal has the same shape as the answer FakeAccountSignIn gives after cancel.
AccountSignIn::Answer refused(int64_t code) {
    return {QVRError::errorForCode(code), 0, -1};
}

// Uses the same size formatting as the controller, so the expected texts do not hard-code sizes.
std::string human(int64_t bytes) {
    return stringForHumanSizeWithBytes(static_cast<uint64_t>(bytes));
}

// A small home folder: docs (two files, 150 bytes), music (one file, 1000 bytes), a hidden
// folder, on a volume of its own.
class ConfigurationControllerTest : public testing::Test {
  protected:
    // Inter-thread messaging and the run-loop adapter must exist before a controller posts
    // anything. The adapter is installed only once, because its instance outlives each test.
    ConfigurationControllerTest() {
        prepareForInterThreadMessages();
        if (!QtRunLoopAdapter::instance()) QtRunLoopAdapter::install();
        writeDeploymentFile();
        writeFile(home / "docs/a.txt", std::string(100, 'a'));
        writeFile(home / "docs/b.txt", std::string(50, 'b'));
        writeFile(home / "music/c.ogg", std::string(1000, 'c'));
        writeFile(home / ".secret/d.txt", "d");
        // The controller opens its own Configuration under the same name, so it finds the account
        // and the full-scan flag set here.
        config = Configuration::configuration("tavi-test", std::nullopt);
        config->setUsername("ann@example.com");
        config->setPassword("stored-pw");
        config->setNeedFullScan(true);
    }
    // Destroying the controller here ends any sign-in thread while `accounts` and `alerts`, which
    // it uses, still exist.
    ~ConfigurationControllerTest() override { controller_.reset(); }

    // Sets are saved at once with ident -1, so they are in state.db before open() reads it. The
    // ASSERT leaves only this helper.
    void addSet(const std::string& name, const std::string& folder, bool active) {
        config->backupSets().push_back(std::make_shared<FilesystemBackupSet>(
            -1, name, std::vector<std::string>{home / folder}, active));
        ASSERT_TRUE(config->save());
    }

    // Each call builds a new controller and drops the previous one, so a test may open the window
    // several times in a loop.
    ConfigurationController& open() {
        ConfigurationController::Context context;
        context.alerts = &alerts;
        context.accounts = &accounts;
        context.site = SupportSite::fromDeployment();
        context.configuration = Configuration::configuration("tavi-test", std::nullopt);
        context.makeConfiguration = [] {
            return Configuration::configuration("tavi-test", std::nullopt);
        };
        // Counts each query, reports usageError through the out-parameter and returns `usage`.
        context.otherMachineUsage = [this](Configuration&, std::optional<QVRError>& error) {
            ++usageRequests;
            error = usageError;
            return usage;
        };
        // Records the prefilled email, or "(none)", and pops the next typed answer. A default
        // LoginAnswer is returned when `typed` is empty.
        context.runLoginWindow = [this](const std::optional<std::string>& stored, QWidget*) {
            prefills.push_back(stored.value_or("(none)"));
            ConfigurationController::LoginAnswer answer;
            if (!typed.empty()) {
                answer = typed.front();
                typed.pop_front();
            }
            return answer;
        };
        // With no volumes given, the home folder is the only volume, named kVolume.
        context.volumes = [this] {
            return volumes.empty() ? std::vector<LocalVolumes::Volume>{{kVolume, home.path()}}
                                   : volumes;
        };
        // These two are copied when the window opens, so a test sets them before calling open().
        context.startFolder = startFolder;
        context.hiddenSystemFolders = hiddenSystemFolders;
        context.backupRunning = [this] { return backupRunning; };
        context.historyIsEmpty = [this] { return historyIsEmpty; };
        context.requestStartBackup = [this] { events.push_back("start"); };
        // Returning nullptr stands for an editor that did not save; otherwise the set the editor
        // received comes back.
        context.editBackupSet = [this](std::shared_ptr<BackupSet> set, QWidget*) {
            edited.push_back(set);
            if (editSet) editSet(*set);
            return editorSaves ? set : nullptr;
        };
        context.terminate = [this] { events.push_back("terminate"); };
        context.openURL = [this](const std::string& url) { events.push_back("open " + url); };
        // In Manual mode the churn machines do nothing until settle() runs their passes.
        context.churnThreading = ChurnMachine::Threading::Manual;
        controller_ = std::make_unique<ConfigurationController>(std::move(context));
        // By now a sign-in is under way; tests that hold answers inspect the window at this point.
        controller_->windowDidLoad();
        return *controller_;
    }

    ConfigurationController& c() { return *controller_; }

    // Opens the window with an account that signs in at once, and waits for both.
    ConfigurationController& openSignedIn(int64_t quota = -1) {
        // Queued before open() so that the first request takes it.
        accounts.script.push_back(signedIn(quota));
        open();
        // The account is loaded only after the sign-in has finished, so the two waits run in this
        // order. EXPECT lets a timeout still report what follows.
        EXPECT_TRUE(processEventsUntil([&] { return !c().signInRunning(); }));
        EXPECT_TRUE(processEventsUntil([&] { return c().accountLoaded(); }));
        settle();
        return c();
    }

    // Runs both churn machines dry and delivers their notifications.
    void settle() {
        bool idle = false;
        while (!idle) {
            // The first machine's result is taken before the second runs.
            const bool counted = c().churnMachine().runPass();
            // The second machine runs on every round whatever the first returned. The loop ends
            // only when both report idle in the same round, since a pass of one can give the other
            // work.
            idle = c().disabledSetsChurnMachine().runPass() && counted;
        }
        bool delivered = false;
        // This marker is posted behind the notifications the passes queued. When it runs, those
        // have been delivered.
        performInThread(nullptr, [&] { delivered = true; });
        ASSERT_TRUE(processEventsUntil([&] { return delivered; }));
    }

    // A path relative to the volume. The button toggles that item, and settle() brings the counts
    // up to date.
    void select(const std::string& relative) {
        ASSERT_TRUE(c().setBrowserPath(std::string("/") + kVolume + "/" + relative));
        c().clickBackupButton();
        settle();
    }

    // What an earlier Save of the test stored is taken back.
    void forgetSelection() {
        // Marks the home folder 0 in the stored configuration, so the next loop pass does not open
        // with the earlier pass's saved selection.
        auto stored = Configuration::configuration("tavi-test", std::nullopt);
        stored->backupFilesystem().setNodeAtPath(home.path(), 0);
        ASSERT_TRUE(stored->save());
    }

    std::string text(QLabel* label) { return label->text().toStdString(); }

    ScopedTaviRoot root;
    TemporaryFolder home;
    FakeAccountSignIn accounts;
    FakeAlerts alerts;
    std::unique_ptr<Configuration> config;  // the test's own view of state.db
    std::vector<std::string> events;
    std::vector<std::string> prefills;
    std::deque<ConfigurationController::LoginAnswer> typed;
    int64_t usage = 0;
    std::optional<QVRError> usageError;
    int usageRequests = 0;
    // Left unset, this differs from false: the start-now cases test both.
    std::optional<bool> backupRunning;
    bool historyIsEmpty = true;
    std::vector<std::shared_ptr<BackupSet>> edited;
    std::function<void(BackupSet&)> editSet;
    bool editorSaves = true;
    // Empty: the home folder is the only volume.
    std::vector<LocalVolumes::Volume> volumes;
    std::string startFolder;
    // None, so that the home folder is found wherever the temporary folder lies (/tmp is one of
    // the system's own).
    std::optional<std::set<std::string, std::less<>>> hiddenSystemFolders =
        std::set<std::string, std::less<>>{};

  private:
    std::unique_ptr<ConfigurationController> controller_;
};

// --- The browser and the selection ----------------------------------------------------------

TEST_F(ConfigurationControllerTest, IncludeExcludeAndUndoFollowTheTreeTheCountsAndTheMark) {
    // The docs folder holds two files of 100 and 50 bytes, which gives the 2 files and 150 bytes
    // expected below.
    openSignedIn();
    ASSERT_TRUE(c().setBrowserPath(std::string("/") + kVolume + "/docs"));
    EXPECT_EQ(c().selectedFileButton()->text().toStdString(), "Back up \"docs\"");
    EXPECT_FALSE(c().selectedFileButton()->isChecked());
    EXPECT_FALSE(c().window()->isWindowModified());

    c().clickBackupButton();
    settle();
    EXPECT_TRUE(c().selectedFileButton()->isChecked());
    // State 1 is the included mark in the backup filesystem.
    EXPECT_EQ(c().configuration().backupFilesystem().stateOfNodeAtPath(home / "docs"), 1);
    EXPECT_EQ(c().filesystemFiles(), 2);
    EXPECT_EQ(c().totalBytes(), 150);
    EXPECT_TRUE(c().window()->isWindowModified());

    // Toggling the included folder excludes it and takes its files out again.
    c().clickBackupButton();
    settle();
    EXPECT_FALSE(c().selectedFileButton()->isChecked());
    // Only "no longer included" is checked, not which other state the node takes.
    EXPECT_NE(c().rootPathNode()->nodeAtRelativePath(home / "docs")->state(), 1);
    EXPECT_EQ(c().totalFiles(), 0);

    // Undo brings back both the mark and the counts, so the counts follow the undo stack too.
    c().undoStack()->undo();
    settle();
    EXPECT_TRUE(c().selectedFileButton()->isChecked());
    EXPECT_EQ(c().configuration().backupFilesystem().stateOfNodeAtPath(home / "docs"), 1);
    EXPECT_EQ(c().totalFiles(), 2);

    // A single file is a file operation of its own.
    select("music/c.ogg");
    EXPECT_EQ(c().selectedFileButton()->text().toStdString(), "Back up \"c.ogg\"");
    EXPECT_EQ(c().totalFiles(), 3);
    EXPECT_EQ(c().totalBytes(), 1150);
}

// The volumes, a folder and its files fit the browser side by side at any window width: no
// column is cut off at the left.
TEST_F(ConfigurationControllerTest, TheBrowsersFirstColumnShowsWhole) {
    openSignedIn();
    // The window is shown so the column view gets real geometry to lay out.
    c().setsFilesystemTabView()->setCurrentIndex(1);
    c().window()->show();
    for (const int width : {760, 1000}) {
        SCOPED_TRACE(width);
        c().window()->resize(width, 585);
        // Going through music and then docs makes the browser rebuild its columns for a new
        // folder.
        ASSERT_TRUE(c().setBrowserPath(std::string("/") + kVolume + "/music"));
        ASSERT_TRUE(c().setBrowserPath(std::string("/") + kVolume + "/docs"));
        QColumnView* view = c().pathNodesBrowserView();
        // The three columns' widths add up to the viewport's, less what a division by three
        // leaves over.
        auto fits = [view] {
            const QList<int> widths = view->columnWidths();
            const int sum = std::accumulate(widths.begin(), widths.end(), 0);
            const int room = view->viewport()->width();
            // A viewport of 700 pixels split three ways gives 699 (233 each), which passes room -
            // 3 < sum <= room.
            return widths.size() == 3 && sum <= room && sum > room - 3;
        };
        EXPECT_TRUE(processEventsUntil(fits)) << view->columnWidths().size();
        // A scroll value of 0 means no column is scrolled off to the left.
        EXPECT_EQ(view->horizontalScrollBar()->value(), 0);
    }
}

// The arrow key into a folder shows its contents in the column after it at once (Qt shows that
// column only when a scroll animation ends, and the browser runs none).
TEST_F(ConfigurationControllerTest, TheArrowIntoAFolderShowsItsContents) {
    openSignedIn();
    c().setsFilesystemTabView()->setCurrentIndex(1);
    c().window()->show();
    QColumnView* view = c().pathNodesBrowserView();
    ASSERT_TRUE(c().setBrowserPath(std::string("/") + kVolume));
    // Lets the view settle on the volume before the key press.
    QCoreApplication::processEvents();
    QTest::keyClick(view, Qt::Key_Right);
    const QModelIndex current = view->currentIndex();
    ASSERT_EQ(c().browserPath(), std::string("/") + kVolume + "/docs");
    int shown = 0;
    // Only direct children of the viewport are the columns. Exactly one visible column must have
    // the new current index as its root.
    for (const QAbstractItemView* column :
         view->viewport()->findChildren<QAbstractItemView*>(Qt::FindDirectChildrenOnly)) {
        if (column->rootIndex() == current && column->isVisible()) ++shown;
    }
    EXPECT_EQ(shown, 1);
}

// A name is shown as it is: whole on its row of the browser, the line feed as "\n", and never
// as markup or a shortcut key on the button that selects it.
TEST_F(ConfigurationControllerTest, ANameShowsWholeInTheBrowserAndOnItsButton) {
    // An ampersand, a line feed and rich-text markup in one file name.
    const std::string name = "a&b\n<font size=7 color=red>x";
    writeFile(home / ("music/" + name), "x");
    openSignedIn();
    ASSERT_TRUE(c().setBrowserPath(std::string("/") + kVolume + "/music/" + name));
    // The line feed is shown as a backslash and "n", and the markup as plain text.
    EXPECT_EQ(c().pathNodesBrowserView()->currentIndex().data().toString(),
              "a&b\\n<font size=7 color=red>x");
    // On a Qt button a single "&" marks a shortcut key, so the shown name has it doubled.
    EXPECT_EQ(c().selectedFileButton()->text(), "Back up \"a&&b\\n<font size=7 color=red>x\"");
}

// Every name of the hostile table, a file's in the browser and a set's from state.db in the set
// table, shows as the windows show names (the scope beside a set's name is shown so), and no two
// alike.
TEST_F(ConfigurationControllerTest, HostileNamesShowEscapedAndApartInTheBrowserAndTheSetTable) {
    // Each hostile name becomes a file in music and an inactive set over music.
    for (const HostileName& hostile : hostileNames()) {
        writeFile(home / ("music/" + hostile.name), "x");
        addSet(hostile.name, "music", false);
    }
    openSignedIn();
    // Returns the text the browser shows for the file with this name.
    auto inBrowser = [&](const std::string& name) {
        EXPECT_TRUE(c().setBrowserPath(std::string("/") + kVolume + "/music/" + name))
            << testing::PrintToString(name);
        return c().pathNodesBrowserView()->currentIndex().data().toString().toStdString();
    };
    const BackupSetTableModel& sets = *c().backupSetTableModel();
    // Finds the set by its stored name and returns the text of its name column.
    auto inSetTable = [&](const std::string& name) {
        for (int row = 0; row < sets.rowCount(); ++row) {
            if (sets.setAtRow(row)->name() == name) {
                return sets.index(row, BackupSetTableModel::kNameColumn)
                    .data()
                    .toString()
                    .toStdString();
            }
        }
        ADD_FAILURE() << "no set " << testing::PrintToString(name);
        return std::string();
    };
    for (const HostileName& hostile : hostileNames()) {
        SCOPED_TRACE(hostile.what);
        EXPECT_EQ(inBrowser(hostile.name), stringForShowingName(hostile.name));
        EXPECT_EQ(inSetTable(hostile.name), stringForShowingName(hostile.name));
    }
    // Both lookups are passed on, so distinct names must show distinctly in each view.
    expectEachNameShownApart("configuration browser", inBrowser);
    expectEachNameShownApart("set table", inSetTable);
}

TEST_F(ConfigurationControllerTest, BrowserListsHiddenFilesOnlyWithTheSettingAndMapsPaths) {
    // The setting is read when the window opens, so it is set before openSignedIn.
    config->setBoolSetting(false, QVRShowHiddenFilesKey);
    openSignedIn();
    EXPECT_FALSE(c().setBrowserPath(std::string("/") + kVolume + "/.secret"));
    EXPECT_EQ(c().fsPathForBrowserPath(std::string("/") + kVolume + "/docs/a.txt"),
              home / "docs/a.txt");
    EXPECT_EQ(c().fsPathForBrowserPath(std::string("/") + kVolume), home.path());
    // The root path and a path under an unknown volume both map to no file-system path.
    EXPECT_EQ(c().fsPathForBrowserPath("/"), "");
    EXPECT_EQ(c().fsPathForBrowserPath("/Elsewhere/docs"), "");
    ASSERT_EQ(c().rootPaths().size(), 1u);
    EXPECT_EQ(c().rootPaths()[0][0], kVolume);

    // The second window is a new controller that reads the changed setting.
    config->setBoolSetting(true, QVRShowHiddenFilesKey);
    ConfigurationController& again = openSignedIn();
    EXPECT_TRUE(again.setBrowserPath(std::string("/") + kVolume + "/.secret"));
}

TEST_F(ConfigurationControllerTest, AVolumeMountedInsideAnotherIsListedOnceAsItsOwn) {
    // The music folder is a file system of its own, mounted inside the root one.
    volumes = LocalVolumes::fromMounts({{1, "/", "/", "ext4", "/dev/vda"},
                                        {2, "/", home / "music", "ext4", "/dev/vdb"}},
                                       [](const std::string&) { return true; });
    startFolder = home / "music";
    openSignedIn();
    ASSERT_EQ(c().rootPaths().size(), 2u);
    // The browser opens at the start folder through the volume that holds it.
    EXPECT_EQ(c().browserPath(), "/music");

    const std::string inRoot = std::string("/") + LocalVolumes::kRootName + home.path();
    EXPECT_TRUE(c().setBrowserPath(inRoot + "/docs"));
    // home/music belongs to its own volume, so the root volume's copy of it cannot be entered.
    EXPECT_FALSE(c().setBrowserPath(inRoot + "/music"));
    EXPECT_TRUE(c().setBrowserPath("/music/c.ogg"));
    EXPECT_EQ(c().fsPathForBrowserPath("/music/c.ogg"), home / "music/c.ogg");
    // Each path maps through the volume with the longest matching mount. home/musical shares the
    // string prefix of home/music but is not inside it, so it stays on the root volume.
    const std::vector<std::pair<std::string, std::string>> routes = {
        {home / "music/c.ogg", "/music/c.ogg"},
        {home / "music", "/music"},
        {home / "musical", inRoot + "/musical"},
        {home / "docs", inRoot + "/docs"},
        {"/", std::string("/") + LocalVolumes::kRootName},
    };
    for (const auto& [path, browserPath] : routes) {
        EXPECT_EQ(c().browserPathForFSPath(path), browserPath) << path;
    }
}

TEST_F(ConfigurationControllerTest, BrowserNeverEntersTheHiddenSystemFolders) {
    using Folders = std::set<std::string, std::less<>>;
    const std::string computer = std::string("/") + LocalVolumes::kRootName;
    const std::string test = std::string("/") + kVolume;
    struct Case {
        std::optional<Folders> hidden;
        std::string volume;
        std::string browserPath;
        bool entered;
    };
    // Without a set, the controller's defaults hide /proc and /tmp but not /usr. A given set
    // replaces the defaults, so an empty set makes /proc enterable.
    const std::vector<Case> cases = {
        // The system's own, by default.
        {std::nullopt, "/", computer + "/proc", false},
        {std::nullopt, "/", computer + "/tmp", false},
        {std::nullopt, "/", computer + "/usr", true},
        // Those the controller was given instead.
        {Folders{home / "music"}, home.path(), test + "/music", false},
        {Folders{home / "music"}, home.path(), test + "/docs", true},
        {Folders{}, "/", computer + "/proc", true},
    };
    // The loop variable `c` hides the fixture's c(), so the window is reached through
    // openSignedIn's return value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.browserPath);
        hiddenSystemFolders = c.hidden;
        const bool root = c.volume == "/";
        // The root mount is listed under kRootName, and any other folder under kVolume.
        volumes = {{root ? LocalVolumes::kRootName : kVolume, c.volume}};
        EXPECT_EQ(openSignedIn().setBrowserPath(c.browserPath), c.entered);
    }
}

// --- Counts, texts and the quota bar --------------------------------------------------------

TEST_F(ConfigurationControllerTest, SummariesUseTheSingularForOneFileAndSayWhenNothingIsSelected) {
    openSignedIn();
    // With nothing selected, the total line has its own text instead of a count.
    EXPECT_EQ(text(c().totalFilesTextField()), "No files selected for backup.");
    EXPECT_EQ(text(c().filesystemSummaryTextField()),
              "There are 0 files (" + human(0) + ") selected in Files and Folders.");
    select("music/c.ogg");
    // One file takes the singular "file" in both lines, while the summary keeps "There are".
    EXPECT_EQ(text(c().totalFilesTextField()), "Total: 1 file (" + human(1000) + ")");
    EXPECT_EQ(text(c().filesystemSummaryTextField()),
              "There are 1 file (" + human(1000) + ") selected in Files and Folders.");
    select("docs");
    EXPECT_EQ(text(c().totalFilesTextField()), "Total: 3 files (" + human(1150) + ")");
    // There are no sets, so the sets summary stays at zero.
    EXPECT_EQ(text(c().setsSummaryTextField()),
              "There are 0 files (" + human(0) + ") selected in Backup Sets.");
}

TEST_F(ConfigurationControllerTest, QuotaBarShowsUsageAgainstTheLimitWithItsThresholds) {
    struct Case {
        int64_t otherMachines;
        ConfigurationController::QuotaLevel level;
    };
    using Level = ConfigurationController::QuotaLevel;
    // 150 bytes selected of a 1000-byte quota.
    const Case cases[] = {{0, Level::Normal},     {649, Level::Normal},  {650, Level::Warning},
                          {749, Level::Warning},  {750, Level::Critical}, {5000, Level::Critical}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.otherMachines);
        usage = test.otherMachines;
        openSignedIn(1000);
        select("docs");
        EXPECT_EQ(c().otherMachineUsage(), test.otherMachines);
        EXPECT_EQ(c().quotaLevel(), test.level);
        EXPECT_FALSE(c().quotaLevelIndicator()->isHidden());
        EXPECT_EQ(text(c().quotaTextField()), "Account storage limit: " + human(1000));
        // The other-usage line is hidden only when that usage is zero.
        EXPECT_EQ(c().otherMachineUsageTextField()->isHidden(), test.otherMachines == 0);
        // The bar's value is capped at the quota: 5000+150 shows 1000.
        EXPECT_EQ(c().quotaLevelIndicator()->value(),
                  std::min<int64_t>(1000, test.otherMachines + 150));
    }
}

TEST_F(ConfigurationControllerTest, UnlimitedAccountShowsNoBarAndNeverAsksForOtherUsage) {
    // A quota of -1 is an account without limit.
    openSignedIn(-1);
    select("music");
    EXPECT_EQ(text(c().quotaTextField()), "Account storage limit: None");
    EXPECT_TRUE(c().quotaLevelIndicator()->isHidden());
    EXPECT_TRUE(c().otherMachineUsageTextField()->isHidden());
    EXPECT_FALSE(c().windowIsLarge());
    // With no limit, the usage callback is never called.
    EXPECT_EQ(usageRequests, 0);
    c().clickSaveConfigurationButton();
    // Saving with no limit never raises the storage-limit alert, checked by its key.
    for (const auto& shown : alerts.shown) EXPECT_NE(shown.key, "storage-limit");
}

// --- Sign-in --------------------------------------------------------------------------------

TEST_F(ConfigurationControllerTest, StoredAccountSignsInStoresQuotaAndOtherUsageAndEnablesSave) {
    usage = 4321;
    // Holding the answer lets the next two checks see the window while the sign-in is still open.
    accounts.holdAnswers = true;
    accounts.script.push_back(signedIn(1 << 20));
    open();
    EXPECT_FALSE(c().saveButton()->isEnabled());
    EXPECT_TRUE(c().loadAccountProgressIndicator()->isAnimating());
    accounts.release();
    ASSERT_TRUE(processEventsUntil([&] { return c().accountLoaded(); }));
    ASSERT_EQ(accounts.requests.size(), 1u);
    EXPECT_EQ(accounts.requests[0].email, "ann@example.com");
    EXPECT_EQ(accounts.requests[0].password, "stored-pw");
    EXPECT_TRUE(c().saveButton()->isEnabled());
    EXPECT_TRUE(c().loadingAccountText()->isHidden());
    // config is the test's own view of state.db, so this reads what the controller stored.
    EXPECT_EQ(config->cachedQuota(), 1 << 20);
    EXPECT_EQ(config->longLongSettingForKey(QVROtherMachineUsageKey), 4321);
    EXPECT_EQ(text(c().otherMachineUsageTextField()),
              "Space used by other computers: " + human(4321));
    // The stored account was used without opening a login window.
    EXPECT_TRUE(prefills.empty());
}

TEST_F(ConfigurationControllerTest, FailedUsageQueryIsNotStoredAndSignInStillSucceeds) {
    // A value stored earlier, which a failed query must leave as it is.
    config->setLongLongSetting(77, QVROtherMachineUsageKey);
    usageError = QVRError::errorForCode(0x80000001);
    openSignedIn(1000);
    EXPECT_TRUE(c().accountLoaded());
    EXPECT_EQ(config->longLongSettingForKey(QVROtherMachineUsageKey), 77);
}

TEST_F(ConfigurationControllerTest, PasswordTypedAfterARefusalSignsInAndIsStored) {
    // The first request, with the stored password, is refused; the typed one succeeds.
    accounts.script = {refused(4), signedIn(-1)};
    typed.push_back({false, "bob@example.com", "typed-pw"});
    open();
    ASSERT_TRUE(processEventsUntil([&] { return c().accountLoaded(); }));
    // The login window opened once, prefilled with the stored email.
    EXPECT_EQ(prefills, std::vector<std::string>{"ann@example.com"});
    ASSERT_EQ(accounts.requests.size(), 2u);
    EXPECT_EQ(accounts.requests[1].email, "bob@example.com");
    EXPECT_EQ(accounts.requests[1].password, "typed-pw");
    EXPECT_EQ(config->username(), "bob@example.com");
    EXPECT_EQ(config->password(), "typed-pw");
    // A refusal followed by a successful typed login shows no alert.
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(ConfigurationControllerTest, SixRefusalsEndWithTheLoginFailedPanelAndNoSeventhWindow) {
    for (int i = 0; i < 6; ++i) accounts.script.push_back(refused(4));
    for (int i = 0; i < 6; ++i) typed.push_back({false, "ann@example.com", "wrong"});
    open();
    ASSERT_TRUE(processEventsUntil([&] { return !c().signInRunning(); }));
    // The terminate event may come after the sign-in ends, so the test waits for it separately.
    ASSERT_TRUE(processEventsUntil([&] { return !events.empty(); }));
    EXPECT_EQ(accounts.requestCount(), 6u);
    // Six requests but only five windows: the first request uses the stored password, and the
    // sixth refusal shows the alert instead of a window.
    EXPECT_EQ(prefills.size(), 5u);
    EXPECT_EQ(alerts.titles(), std::vector<std::string>{"Login failed."});
    EXPECT_EQ(events, std::vector<std::string>{"terminate"});
    EXPECT_FALSE(c().accountLoaded());
    // Passwords that were refused are never stored.
    EXPECT_EQ(config->password(), "stored-pw");
}

TEST_F(ConfigurationControllerTest, CancelInTheLoginWindowEndsTheSignInAndTheApplication) {
    accounts.script.push_back(refused(4));
    // A LoginAnswer with its first field true is a cancelled window.
    typed.push_back({true, "", ""});
    open();
    ASSERT_TRUE(processEventsUntil([&] { return !c().signInRunning(); }));
    ASSERT_TRUE(processEventsUntil([&] { return !events.empty(); }));
    EXPECT_EQ(accounts.requestCount(), 1u);
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(events, std::vector<std::string>{"terminate"});
}

TEST_F(ConfigurationControllerTest, PasswordThatIsMissingOrUnreadableIsAskedForBeforeAnyRequest) {
    const std::function<void()> spoil[] = {
        [&] { config->setPassword(""); },
        // A stored blob that does not decrypt raises; the typed password replaces it.
        [&] { config->setSetting(SQLiteValue(std::string("not encrypted")), QVRPasswordKey); },
    };
    for (const auto& storedPassword : spoil) {
        storedPassword();
        // `accounts` outlives each iteration, so its requests are cleared before the next window
        // opens.
        accounts.requests.clear();
        accounts.script.push_back(signedIn(-1));
        typed.push_back({false, "ann@example.com", "fresh"});
        open();
        ASSERT_TRUE(processEventsUntil([&] { return c().accountLoaded(); }));
        // Only one request is sent, with the typed password: none goes out with the missing or
        // unreadable one.
        ASSERT_EQ(accounts.requests.size(), 1u);
        EXPECT_EQ(accounts.requests[0].password, "fresh");
        EXPECT_EQ(config->password(), "fresh");
    }
}

TEST_F(ConfigurationControllerTest, SignInErrorsShowTheirPanelAndEndTheApplication) {
    struct Case {
        int64_t code;
        const char* title;
        int indicatorState;
    };
    // Each code is paired with the alert title and progress-indicator state the controller is
    // expected to show for it.
    const Case cases[] = {{0x8000000e, "Account has too many computers.", 0},
                          {0x80000001, "Could not contact Tavi servers.", 2}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.title);
        // The fixture persists across iterations, so what the last one recorded is cleared first.
        alerts.shown.clear();
        events.clear();
        accounts.script.push_back(refused(test.code));
        open();
        ASSERT_TRUE(processEventsUntil([&] { return !events.empty(); }));
        EXPECT_EQ(alerts.titles(), std::vector<std::string>{test.title});
        EXPECT_EQ(events, std::vector<std::string>{"terminate"});
        EXPECT_EQ(c().loadAccountProgressIndicator()->state(), test.indicatorState);
        EXPECT_FALSE(c().saveButton()->isEnabled());
    }
}

TEST_F(ConfigurationControllerTest, ClosingDuringASignInStopsItsThread) {
    accounts.holdAnswers = true;
    open();
    // The request is now blocked inside signIn.
    accounts.waitForRequests(1);
    // Cancel ends the application without waiting for the open sign-in.
    c().clickCancelButton();
    EXPECT_EQ(events, std::vector<std::string>{"terminate"});
    // The fixture's end destroys the controller: that cancels the request under way and joins
    // the thread, which must not hang.
}

// --- The set table --------------------------------------------------------------------------

TEST_F(ConfigurationControllerTest, SetTableSortsByNameIgnoringCaseAndCountsActiveSetsOnly) {
    // Only beta is active, over docs, so it alone gives the totals of 2 files and 150 bytes
    // checked below.
    addSet("beta", "docs", true);
    addSet("Alpha", "music", false);
    addSet("gamma", "docs", false);
    openSignedIn();
    std::vector<std::string> names;
    for (const auto& set : c().backupSetTableModel()->arrangedObjects()) names.push_back(set->name());
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    EXPECT_EQ(c().backupSetsFiles(), 2);
    EXPECT_EQ(c().totalBytes(), 150);
    // Every set shows its own count, the inactive ones too.
    EXPECT_EQ(c().backupSetTableModel()->arrangedObjects()[0]->count(), 1);

    // Ticking a set counts it; undo takes it out again.
    BackupSetTableModel& model = *c().backupSetTableModel();
    // Ticking Alpha adds its music file: 2 + 1 = 3.
    ASSERT_TRUE(model.setData(model.index(0, BackupSetTableModel::kActiveColumn), Qt::Checked,
                              Qt::CheckStateRole));
    settle();
    EXPECT_EQ(c().totalFiles(), 3);
    EXPECT_TRUE(c().window()->isWindowModified());
    c().undoStack()->undo();
    settle();
    EXPECT_FALSE(model.arrangedObjects()[0]->isActive());
    EXPECT_EQ(c().totalFiles(), 2);
}

TEST_F(ConfigurationControllerTest, RemoveAsksFirstAndTakesTheSetsFilesOut) {
    addSet("Documents", "docs", true);
    openSignedIn();
    EXPECT_EQ(c().totalFiles(), 2);
    c().backupSetsTableView()->setCurrentIndex(c().backupSetTableModel()->index(0, 1));

    // Alternate declines, so the set stays. The next click finds the queue empty and gets Default,
    // which removes it.
    alerts.answers.push_back(Alerts::Answer::Alternate);
    c().clickRemoveBackupSetButton();
    EXPECT_EQ(c().backupSets().size(), 1u);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Remove this backup set?");
    EXPECT_EQ(alerts.shown[0].text, "Do you want to remove the \"Documents\" backup set?\n");

    c().clickRemoveBackupSetButton();
    settle();
    EXPECT_TRUE(c().backupSets().empty());
    EXPECT_EQ(c().totalFiles(), 0);
}

TEST_F(ConfigurationControllerTest, AddOpensAnUntitledSetAndKeepsItOnlyWhenTheEditorSaves) {
    openSignedIn();
    // The editor receives a new untitled set over $HOME with ident -1, but discards it.
    editorSaves = false;
    c().clickAddBackupSetButton();
    ASSERT_EQ(edited.size(), 1u);
    EXPECT_EQ(edited[0]->name(), "Untitled Backup Set");
    EXPECT_EQ(edited[0]->ident(), -1);
    EXPECT_TRUE(edited[0]->isActive());
    ASSERT_EQ(edited[0]->searchScopes().size(), 1u);
    EXPECT_EQ(edited[0]->searchScopes()[0], getenv("HOME"));
    EXPECT_TRUE(c().backupSets().empty());

    editorSaves = true;
    // The new scope comes with setChurning(true), so settle() recounts the set over music.
    editSet = [&](BackupSet& set) {
        set.setSearchScopes({home / "music"});
        set.setChurning(true);
    };
    c().clickAddBackupSetButton();
    settle();
    ASSERT_EQ(c().backupSets().size(), 1u);
    EXPECT_EQ(c().totalFiles(), 1);
}

// At the bound the editor does not open: an alert says how many sets Tavi keeps. One set
// fewer, a set can be added again.
TEST_F(ConfigurationControllerTest, NoSetIsAddedPastTheBound) {
    openSignedIn();
    // kMaxBackupSets copies of one shared pointer fill the table to the bound.
    c().backupSets().assign(Configuration::kMaxBackupSets,
                            std::make_shared<FilesystemBackupSet>(
                                -1, "Kept", std::vector<std::string>{home / "docs"}, false));
    c().clickAddBackupSetButton();
    EXPECT_TRUE(edited.empty());
    EXPECT_EQ(c().backupSets().size(), Configuration::kMaxBackupSets);
    ASSERT_EQ(alerts.titles(), std::vector<std::string>{"No more backup sets can be added."});
    // Only the start of the alert text is fixed.
    EXPECT_EQ(alerts.shown[0].text.rfind("Tavi keeps at most 1000 backup sets.", 0), 0u)
        << alerts.shown[0].text;

    // One below the bound, the editor opens and no second alert appears.
    c().backupSets().pop_back();
    c().clickAddBackupSetButton();
    EXPECT_EQ(edited.size(), 1u);
    EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(ConfigurationControllerTest, EditedSetReplacesTheOldAndAnInactiveOneStaysOutOfTheTotals) {
    // Sorted by name, Music is row 0 and Off is row 1; only Music counts at first, giving 1 file.
    addSet("Music", "music", true);
    addSet("Off", "music", false);
    openSignedIn();
    EXPECT_EQ(c().totalFiles(), 1);

    // The active set now covers docs instead of music.
    editSet = [&](BackupSet& set) {
        set.setSearchScopes({home / "docs"});
        set.setChurning(true);
    };
    c().backupSetsTableView()->setCurrentIndex(c().backupSetTableModel()->index(0, 1));
    c().clickEditBackupSetButton();
    settle();
    // The edited set is the object the editor returned, and it replaces the old one in place.
    EXPECT_EQ(c().backupSets()[0].get(), edited.back().get());
    EXPECT_EQ(c().totalFiles(), 2);
    EXPECT_EQ(c().totalBytes(), 150);

    // The inactive set is recounted over music, which nothing active covers now.
    editSet = [&](BackupSet& set) {
        set.setSearchScopes({home / "music"});
        set.setChurning(true);
    };
    c().backupSetsTableView()->setCurrentIndex(c().backupSetTableModel()->index(1, 1));
    c().clickEditBackupSetButton();
    settle();
    EXPECT_FALSE(c().backupSets()[1]->isActive());
    // The inactive set's recount over music leaves the totals at docs' 2 files and 150 bytes.
    EXPECT_EQ(c().totalFiles(), 2);
    EXPECT_EQ(c().totalBytes(), 150);
}

TEST_F(ConfigurationControllerTest, SetSwitchedOnInTheEditorCountsInTheTotals) {
    addSet("Off", "docs", false);
    openSignedIn();
    EXPECT_EQ(c().totalFiles(), 0);
    // Only the active flag changes: the copy keeps the files the set was counted with.
    editSet = [&](BackupSet& set) { set.setIsActive(true); };
    c().backupSetsTableView()->setCurrentIndex(c().backupSetTableModel()->index(0, 1));
    c().clickEditBackupSetButton();
    settle();
    EXPECT_EQ(c().backupSetsFiles(), 2);
    EXPECT_EQ(c().totalBytes(), 150);
}

// --- Save, Cancel and close -----------------------------------------------------------------

TEST_F(ConfigurationControllerTest, SaveStoresTheSelectionAsksForAScanWritesTheDumpAndCloses) {
    openSignedIn();
    select("docs");
    // With history present, Save asks nothing about starting a backup.
    historyIsEmpty = false;
    EXPECT_TRUE(c().setsLeftOutTextField()->isHidden());
    c().clickSaveConfigurationButton();
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(events, std::vector<std::string>{"terminate"});
    auto stored = Configuration::configuration("tavi-test", std::nullopt);
    EXPECT_EQ(stored->backupFilesystem().stateOfNodeAtPath(home / "docs"), 1);
    // Save stores a request for a full scan, the reload flag and the cached counts of the
    // selection.
    EXPECT_TRUE(stored->needFullScan());
    EXPECT_TRUE(stored->boolSettingForKey(QVRReloadWatcherConfigKey));
    EXPECT_EQ(stored->longLongSettingForKey(QVRCachedFilesConfiguredKey), 2);
    EXPECT_EQ(stored->longLongSettingForKey(QVRCachedBytesConfiguredKey), 150);
    // The dump written beside the database names the selected folder.
    const std::string dump = readFile(stored->configDatabase().dumpPath());
    EXPECT_NE(dump.find(home / "docs"), std::string::npos);
}

// Over more rows than are read, the window says how many sets were left out, and Save, which
// writes the sets it shows, keeps the rows it never read.
TEST_F(ConfigurationControllerTest, SetsLeftOutAreToldOfAndKeptBySave) {
    // A recursive CTE inserts 1003 inactive sets, ids 1 to 1003, each scoped to a folder that does
    // not exist.
    config->configDatabase().executeUpdate(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1003) "
        "INSERT INTO sets (id, name, query, scope, active) "
        "SELECT i, 'set ' || i, NULL, ?, 0 FROM n",
        {SQLiteValue(home / "none")});
    openSignedIn();
    ASSERT_EQ(c().backupSets().size(), Configuration::kMaxBackupSets);
    EXPECT_FALSE(c().setsLeftOutTextField()->isHidden());
    EXPECT_EQ(c().setsLeftOutTextField()->text().toStdString(),
              "3 backup sets were left out: state.db holds 3 more than the 1000 sets that are "
              "read. They are not shown here, and saving keeps them as they are.");
    select("docs");
    historyIsEmpty = false;
    c().clickSaveConfigurationButton();
    EXPECT_EQ(events, std::vector<std::string>{"terminate"});
    // The first row counts ids above 1000 and takes their largest name; the second counts every
    // row.
    SQLiteResultSet rows = Configuration::configuration("tavi-test", std::nullopt)
                               ->configDatabase()
                               .executeQuery("SELECT count(*), max(name) FROM sets WHERE id > 1000 "
                                             "UNION ALL SELECT count(*), NULL FROM sets");
    ASSERT_TRUE(rows.nextRow());
    EXPECT_EQ(rows.longLongForIndex(0), 3);
    // As strings, "set 1003" is the largest name among sets 1001 to 1003.
    EXPECT_EQ(rows.stringForIndex(1), "set 1003");
    ASSERT_TRUE(rows.nextRow());
    // All 1003 rows remain: the 1000 shown were rewritten and the 3 unread ones kept.
    EXPECT_EQ(rows.longLongForIndex(0), 1003);
}

// What Save stores of the sets is what the window shows: an edited set changed, a removed
// one gone, an added one there, each with its folder and its switch.
TEST_F(ConfigurationControllerTest, SaveStoresTheSetsAsAddedEditedAndRemoved) {
    addSet("Music", "music", true);
    addSet("Old", "docs", true);
    addSet("Spare", "music", false);
    openSignedIn();
    // The table lists the sets by name: Music, Old, Spare.
    alerts.answers.push_back(Alerts::Answer::Default);
    c().backupSetsTableView()->setCurrentIndex(c().backupSetTableModel()->index(1, 1));
    c().clickRemoveBackupSetButton();
    editSet = [&](BackupSet& set) {
        set.setName("Papers");
        set.setSearchScopes({home / "docs"});
        set.setChurning(true);
    };
    c().backupSetsTableView()->setCurrentIndex(c().backupSetTableModel()->index(0, 1));
    c().clickEditBackupSetButton();
    settle();
    editSet = [&](BackupSet& set) {
        set.setSearchScopes({home / "music"});
        set.setChurning(true);
    };
    // editSet is still set, so the added untitled set gets the music scope.
    c().clickAddBackupSetButton();
    settle();
    historyIsEmpty = false;
    c().clickSaveConfigurationButton();
    ASSERT_EQ(events, std::vector<std::string>{"terminate"});

    using Stored = std::tuple<std::string, std::vector<std::string>, bool>;
    std::vector<Stored> stored;
    auto saved = Configuration::configuration("tavi-test", std::nullopt);
    for (const auto& set : saved->backupSets()) {
        stored.emplace_back(set->name(), set->searchScopes(), set->isActive());
    }
    // Sorting the tuples by name makes the check independent of the order in which sets are
    // stored.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<Stored>{{"Papers", {home / "docs"}, true},
                                           {"Spare", {home / "music"}, false},
                                           {"Untitled Backup Set", {home / "music"}, true}}));
}

TEST_F(ConfigurationControllerTest, CancelWritesTheCachedCountsAndNothingElse) {
    openSignedIn();
    select("docs");
    c().clickCancelButton();
    EXPECT_EQ(events, std::vector<std::string>{"terminate"});
    // Cancel writes no selection, neither to the test's view nor to a freshly opened one.
    EXPECT_EQ(config->backupFilesystem().stateOfNodeAtPath(home / "docs"), 0);
    auto stored = Configuration::configuration("tavi-test", std::nullopt);
    EXPECT_EQ(stored->backupFilesystem().stateOfNodeAtPath(home / "docs"), 0);
    // The cached file count is still written on Cancel, while the reload flag is not.
    EXPECT_EQ(stored->longLongSettingForKey(QVRCachedFilesConfiguredKey), 2);
    EXPECT_FALSE(stored->boolSettingForKey(QVRReloadWatcherConfigKey));
}

TEST_F(ConfigurationControllerTest, StorageLimitPanelCancelsContinuesOrOpensTheSite) {
    struct Case {
        Alerts::ThreeWayAnswer answer;
        bool saved;
        bool opened;
    };
    // Alternate cancels the save; Default saves; Other opens the website from the deployment file
    // and then saves.
    const Case cases[] = {{Alerts::ThreeWayAnswer::Alternate, false, false},
                          {Alerts::ThreeWayAnswer::Default, true, false},
                          {Alerts::ThreeWayAnswer::Other, true, true}};
    for (const Case& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.answer));
        events.clear();
        alerts.shown.clear();
        alerts.threeWayAnswers.push_back(test.answer);
        historyIsEmpty = false;
        // A quota of 100 bytes against the 150 selected in docs raises the limit alert.
        openSignedIn(100);
        select("docs");
        c().clickSaveConfigurationButton();
        ASSERT_FALSE(alerts.shown.empty());
        EXPECT_EQ(alerts.shown[0].title, "Account storage limit is too small.");
        EXPECT_EQ(alerts.shown[0].text.rfind("You have chosen to back up " + human(150) +
                                                 " of data, but your account is limited to " +
                                                 human(100) + ".",
                                             0),
                  0u);
        auto stored = Configuration::configuration("tavi-test", std::nullopt);
        EXPECT_EQ(stored->backupFilesystem().stateOfNodeAtPath(home / "docs"), test.saved ? 1 : 0);
        std::vector<std::string> expected;
        if (test.opened) expected.push_back("open https://www.tavi.test/");
        if (test.saved) expected.push_back("terminate");
        EXPECT_EQ(events, expected);
        // Clears the selection a saving case stored, so the next case starts without it.
        forgetSelection();
    }
}

TEST_F(ConfigurationControllerTest, NoFilesPanelQuitsWithoutFilesOnlyWhenConfirmed) {
    openSignedIn();
    // Alternate declines, leaving the window open and not marked modified.
    alerts.answers.push_back(Alerts::Answer::Alternate);
    c().clickSaveConfigurationButton();
    EXPECT_EQ(alerts.titles(), std::vector<std::string>{"No files have been selected."});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(c().window()->isWindowModified(), false);

    // The empty queue gives Default, which confirms closing with nothing selected: a second alert,
    // then terminate.
    c().clickSaveConfigurationButton();
    EXPECT_EQ(alerts.titles().size(), 2u);
    EXPECT_EQ(events, std::vector<std::string>{"terminate"});
}

TEST_F(ConfigurationControllerTest, StartNowIsOfferedOnlyWithoutHistoryAndWithoutARunningBackup) {
    struct Case {
        bool historyEmpty;
        std::optional<bool> running;
        Alerts::Answer answer;
        bool asked;
        bool started;
    };
    // The start-now question comes only with an empty history and no backup known to be running.
    // An unknown running state (nullopt) asks, like false.
    const Case cases[] = {
        {true, std::nullopt, Alerts::Answer::Default, true, true},
        {true, false, Alerts::Answer::Alternate, true, false},
        {true, true, Alerts::Answer::Default, false, false},
        {false, std::nullopt, Alerts::Answer::Default, false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.historyEmpty << " " << test.running.has_value());
        events.clear();
        alerts.shown.clear();
        // The answer queue is replaced on each case, so no answer is left over from the one
        // before.
        alerts.answers = {test.answer};
        historyIsEmpty = test.historyEmpty;
        backupRunning = test.running;
        openSignedIn();
        select("docs");
        c().clickSaveConfigurationButton();
        // Runs before the checks, so the stored selection is cleared even when an EXPECT fails.
        forgetSelection();
        EXPECT_EQ(alerts.titles(), test.asked ? std::vector<std::string>{"Start a backup now?"}
                                              : std::vector<std::string>{});
        std::vector<std::string> expected;
        if (test.started) expected.push_back("start");
        expected.push_back("terminate");
        EXPECT_EQ(events, expected);
    }
}

TEST_F(ConfigurationControllerTest, FailedSaveShowsAnAlertAndKeepsTheWindowOpen) {
    openSignedIn();
    select("docs");
    // Shown, so the check below can see that the window stays visible.
    c().window()->show();
    // The sqlite3 command-line tool adds a trigger that aborts every insert into nodes, so Save's
    // write fails.
    const ProcessResult trigger = ProcessRunner::run(
        "/usr/bin/sqlite3",
        {config->configDatabase().path(),
         std::string("CREATE TRIGGER refuse BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'refused'); END;")});
    // If the trigger could not be created, the rest of the test would prove nothing.
    ASSERT_EQ(trigger.exitStatus, 0) << trigger.errorOutput;
    historyIsEmpty = false;
    c().clickSaveConfigurationButton();
    EXPECT_EQ(alerts.titles(), std::vector<std::string>{"Tavi could not save your selection."});
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(c().window()->isVisible());
    // A failed save writes no dump.
    EXPECT_FALSE(std::filesystem::exists(config->configDatabase().dumpPath()));
}

}  // namespace
}  // namespace tavi
