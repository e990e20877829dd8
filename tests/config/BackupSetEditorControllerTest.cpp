/*
 * Drives BackupSetEditorController through its widgets and test hooks. The fixture wires the
 * editor's Context to a ClockCalls clock for delayed calls, to a folder chooser that records where
 * it started, and to the test configuration, and it collects the end codes the editor reports.
 * Typing schedules a recount one second after the last key. Most tests step the churn machine by
 * hand; one runs it on its own thread and pumps Qt events until counting ends. Tests cover the
 * delay, hidden-file summaries, scope display and browsing, swaps between folder sets and query
 * sets, how names are shown, and the codes for saving, cancelling and closing.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <filesystem>
#include <set>

#include "ConfigTestSupport.h"
#include "config/BackupSetEditorController.h"
#include "model/FilesystemBackupSet.h"
#include "model/SettingsKeys.h"
#include "model/SpotlightBackupSet.h"
#include "support/ClockCalls.h"
#include "widgets/QtRunLoopAdapter.h"
#include "widgets/ShownNames.h"
#include "widgets/StateProgressIndicator.h"

namespace tavi {
namespace {

class BackupSetEditorTest : public testing::Test {
  protected:
    BackupSetEditorTest() {
        // The run loop adapter is shared by the whole process and installed once; later fixtures
        // reuse it.
        if (!QtRunLoopAdapter::instance()) QtRunLoopAdapter::install();
        writeDeploymentFile();
        // Kept so tests can change settings, such as showing hidden files, in the same database
        // the editor's own configurations open.
        config = Configuration::configuration("tavi-test");
    }

    void write(const std::string& relative, size_t size) {
        const std::filesystem::path path = tree / relative;
        std::filesystem::create_directories(path.parent_path());
        // The content is `size` copies of 'x', so the file's byte size equals size.
        writeFile(path, std::string(size, 'x'));
    }

    BackupSetEditorController& open(
        std::shared_ptr<BackupSet> set,
        ChurnMachine::Threading threading = ChurnMachine::Threading::Manual) {
        BackupSetEditorController::Context context;
        // Delayed calls go through the test clock, so nothing delayed runs until a test advances
        // it.
        context.delayedCalls = &clock;
        context.makeConfiguration = [] { return Configuration::configuration("tavi-test"); };
        // Records where browsing started and returns chosenFolder; nullopt acts as a cancelled
        // choice.
        context.chooseFolder = [this](const std::string& start) {
            browsedFrom.push_back(start);
            return chosenFolder;
        };
        context.threading = threading;
        // Replaces any earlier editor, so a loop can open one per case; the callback records each
        // end code.
        editor = std::make_unique<BackupSetEditorController>(
            std::move(set), std::move(context), [this](int code) { codes.push_back(code); });
        return *editor;
    }

    // Types the text one character at a time, `gap` seconds apart.
    void type(const std::string& text, double gap = 0.2) {
        for (char c : text) {
            // Each key sets the whole text with one more character, calls typeQuery, and then
            // moves the clock by gap.
            editor->queryTextField()->setText(editor->queryTextField()->text() + QChar(c));
            editor->typeQuery();
            clock.advance(gap);
        }
    }

    std::string summary() const { return editor->filesSummaryTextField()->text().toStdString(); }

    ScopedTaviRoot root;
    TemporaryFolder tree;
    std::unique_ptr<Configuration> config;
    ClockCalls clock;
    std::vector<std::string> browsedFrom;
    std::optional<std::string> chosenFolder;
    std::vector<int> codes;
    std::unique_ptr<BackupSetEditorController> editor;
};

// A set of paths, so the order of the found files does not matter.
std::set<std::string> pathsOf(const std::vector<SetFoundFile>& files) {
    std::set<std::string> paths;
    for (const auto& file : files) paths.insert(file.path());
    return paths;
}

TEST_F(BackupSetEditorTest, TypingPutsTheRecountOffUntilASecondAfterTheLastKey) {
    auto set = std::make_shared<FilesystemBackupSet>(3, "Docs",
                                                     std::vector<std::string>{tree.path()}, true);
    // One found file of 5 bytes, with count 1 and size 5.
    set->replaceFound({SetFoundFile(tree / "old", 5, tree.path())}, 1, 5);
    open(set);
    EXPECT_EQ(editor->files(), 1) << "opening shows what the set holds, without counting";
    EXPECT_FALSE(editor->backupSet()->churning());

    type("holid", 0.2);  // the last key at 0.8 s
    EXPECT_TRUE(clock.ranAt.empty());
    EXPECT_TRUE(editor->restartingChurn());
    // Each key drops the earlier pending recount, leaving a single one due at 0.8 + 1 = 1.8 s; the
    // clock itself now stands at 1.0 s.
    EXPECT_EQ(clock.pendingCount(), 1u);
    clock.advance(0.7);  // 1.7 s: still before the last key's second
    EXPECT_TRUE(clock.ranAt.empty());
    clock.advance(0.2);
    // Advancing from 1.7 to 1.9 s runs the recount at 1.8 s. It empties the count and starts
    // churning, and with manual threading nothing is counted until passes are run.
    ASSERT_EQ(clock.ranAt, std::vector<double>{1.8});
    EXPECT_FALSE(editor->restartingChurn());
    EXPECT_TRUE(editor->backupSet()->churning());
    EXPECT_EQ(editor->backupSet()->count(), 0);
    EXPECT_EQ(editor->files(), 0);
    // Later time runs nothing more: one burst of typing gives one recount.
    clock.advance(5);
    EXPECT_EQ(clock.ranAt.size(), 1u);
}

TEST_F(BackupSetEditorTest, SummaryAndTableFollowTheHiddenFilesSetting) {
    struct Case {
        std::vector<std::pair<const char*, int64_t>> files;
        bool showHidden;
        const char* summary;
        size_t rows;
    };
    // 1000 + 2000 + 1500 = 4500 B, shown as 4.4 KB, which matches dividing by 1024. The file under
    // .cache is hidden: with hidden files off it is dropped from the table (2 rows) but still
    // counted in the summary, which notes it.
    const Case cases[] = {
        {{{"a.txt", 1000}, {".cache/b", 2000}, {"c.txt", 1500}},
         false,
         "4.4 KB in 3 files (1 hidden)",
         2},
        {{{"a.txt", 1000}, {".cache/b", 2000}, {"c.txt", 1500}}, true, "4.4 KB in 3 files", 3},
        {{{"only.txt", 10}}, false, "10 B in 1 file", 1},
        {{}, false, "0 B in 0 files", 0},
    };
    for (const Case& c : cases) {
        // Written before each open, so that editor sees the setting.
        config->setBoolSetting(c.showHidden, QVRShowHiddenFilesKey);
        std::vector<SetFoundFile> found;
        int64_t size = 0;
        for (const auto& [relative, bytes] : c.files) {
            found.emplace_back(tree / relative, bytes, tree.path());
            size += bytes;
        }
        auto set = std::make_shared<FilesystemBackupSet>(
            1, "Set", std::vector<std::string>{tree.path()}, true);
        // The count and size passed match the list, so the summary depends only on the list.
        set->replaceFound(found, static_cast<int64_t>(found.size()), size);
        open(set);
        EXPECT_EQ(summary(), c.summary);
        EXPECT_EQ(editor->shownFiles().size(), c.rows) << c.summary;
        for (const auto& file : editor->shownFiles()) {
            EXPECT_TRUE(c.showHidden || !file.isHidden()) << file.path();
        }
    }
}

TEST_F(BackupSetEditorTest, ScopeTextAndChoosingAFolderRecountsAtOnce) {
    struct Case {
        std::vector<std::string> scopes;
        const char* shown;
        const char* browseStart;
    };
    const Case cases[] = {
        {{}, "Everywhere", "/"},
        {{"/"}, "Everywhere", "/"},
        {{"/srv/music", "/srv/other"}, "/srv/music", "/srv/music"},
    };
    for (const Case& c : cases) {
        open(std::make_shared<FilesystemBackupSet>(1, "Set", c.scopes, true));
        EXPECT_EQ(editor->scopeTextField()->text().toStdString(), c.shown);
        browsedFrom.clear();
        chosenFolder.reset();
        // chosenFolder is empty, so the chooser returns no folder.
        editor->clickBrowseButton();
        EXPECT_EQ(browsedFrom, std::vector<std::string>{c.browseStart});
        EXPECT_FALSE(editor->backupSet()->churning()) << "a cancelled choice changes nothing";
    }

    write("a.txt", 3);
    write("sub/b.txt", 4);
    chosenFolder = tree.path();
    // Choosing a folder makes it the only scope and starts counting at once, without the clock's
    // delay.
    editor->clickBrowseButton();
    EXPECT_EQ(editor->backupSet()->searchScopes(), std::vector<std::string>{tree.path()});
    EXPECT_EQ(editor->scopeTextField()->text().toStdString(), tree.path());
    EXPECT_TRUE(clock.ranAt.empty());
    EXPECT_TRUE(editor->backupSet()->churning());
    // Runs passes by hand until runPass returns true at a moment when the churn is also finished.
    while (!(editor->churnMachine().runPass() && editor->churnMachine().isChurnFinished())) {
    }
    EXPECT_EQ(editor->files(), 2);
    // 3 + 4 bytes from the two files written above.
    EXPECT_EQ(editor->bytes(), 7);
    EXPECT_EQ(summary(), "7 B in 2 files");
    EXPECT_EQ(pathsOf(editor->shownFiles()),
              (std::set<std::string>{tree / "a.txt", tree / "sub/b.txt"}));
}

// The real engine on its own thread: typing a query turns the folder set into a query set that
// counts the matching files, clearing it turns it back; each keeps name and scopes.
TEST_F(BackupSetEditorTest, KindSwapsWithTheQueryTextAndCountsOnATemporaryTree) {
    write("a.jpg", 10);
    write("sub/b.jpg", 20);
    write("notes.txt", 30);
    auto folderSet = std::make_shared<FilesystemBackupSet>(
        7, "Pictures", std::vector<std::string>{tree.path()}, false);
    // Counting runs on the machine's own thread, so results reach the editor only through Qt
    // events.
    open(folderSet, ChurnMachine::Threading::OwnThread);

    type(R"(kMDItemFSName == "*.jpg"c)", 0.01);
    auto* querySet = dynamic_cast<SpotlightBackupSet*>(editor->backupSet().get());
    ASSERT_NE(querySet, nullptr);
    // The new query set gets ident -1 but keeps the name and scopes, and it is active although the
    // folder set was not.
    EXPECT_EQ(querySet->ident(), -1);
    EXPECT_EQ(querySet->name(), "Pictures");
    EXPECT_EQ(querySet->searchScopes(), std::vector<std::string>{tree.path()});
    EXPECT_TRUE(querySet->isActive());
    EXPECT_EQ(querySet->query(), R"(kMDItemFSName == "*.jpg"c)");
    // The recount still waits for the clock's second after the last key.
    clock.advance(1.0);
    ASSERT_EQ(clock.ranAt.size(), 1u);
    // Pumps Qt events until the engine thread's results have arrived and the progress indicator
    // has stopped animating.
    ASSERT_TRUE(processEventsUntil([&] {
        return editor->files() == 2 && editor->churnMachine().isChurnFinished() &&
               !editor->churningProgressIndicator()->isAnimating();
    })) << summary();
    EXPECT_EQ(pathsOf(editor->shownFiles()),
              (std::set<std::string>{tree / "a.jpg", tree / "sub/b.jpg"}));
    // Only the two .jpg files match: 10 + 20 = 30 B.
    EXPECT_EQ(summary(), "30 B in 2 files");

    editor->queryTextField()->clear();
    // Clearing the text and calling typeQuery swaps back to a folder set at once, before the
    // delayed recount runs.
    editor->typeQuery();
    auto* backToFolders = dynamic_cast<FilesystemBackupSet*>(editor->backupSet().get());
    ASSERT_NE(backToFolders, nullptr);
    EXPECT_EQ(backToFolders->name(), "Pictures");
    EXPECT_EQ(backToFolders->searchScopes(), std::vector<std::string>{tree.path()});
    clock.advance(1.0);
    ASSERT_TRUE(processEventsUntil([&] {
        return editor->files() == 3 && editor->churnMachine().isChurnFinished();
    })) << summary();
    // All three files now count: 10 + 20 + 30 = 60 B.
    EXPECT_EQ(summary(), "60 B in 3 files");

    // Saving with query text makes a query set again: handed back emptied and marked churning,
    // for the selection window's engine to count.
    editor->queryTextField()->setText("notes");
    // The query text is set without a typeQuery call; Save itself turns it into a query set.
    editor->clickSave();
    EXPECT_EQ(codes, std::vector<int>{BackupSetEditorController::kSave});
    auto* saved = dynamic_cast<SpotlightBackupSet*>(editor->backupSet().get());
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->query(), "notes");
    EXPECT_TRUE(saved->churning());
    EXPECT_FALSE(saved->isGathering());
    EXPECT_EQ(saved->foundSnapshot().files.size(), 0u);
    // Saving leaves no recount pending and the editor's own engine idle.
    EXPECT_EQ(clock.pendingCount(), 0u);
    EXPECT_TRUE(editor->churnMachine().isChurnFinished());
}

// A line feed in a set's name shows as the sets' table shows it, and the name stays whole
// until the user edits it.
TEST_F(BackupSetEditorTest, TheNameShowsAsTheTableShowsIt) {
    auto set = std::make_shared<FilesystemBackupSet>(
        2, "Two\nlines", std::vector<std::string>{tree.path()}, true);
    open(set);
    // The line feed shows as a backslash followed by n, the same text ShownNames::name gives.
    EXPECT_EQ(editor->nameTextField()->text(), "Two\\nlines");
    EXPECT_EQ(editor->nameTextField()->text(), ShownNames::name(set->name()));
    // An edit that leaves the shown text unchanged keeps the real name with its line feed; a real
    // change replaces it.
    emit editor->nameTextField()->textEdited(editor->nameTextField()->text());
    EXPECT_EQ(set->name(), "Two\nlines");
    emit editor->nameTextField()->textEdited("One line");
    EXPECT_EQ(set->name(), "One line");
}

TEST_F(BackupSetEditorTest, SaveCancelAndClosingEndWithTheirCodes) {
    const std::vector<SetFoundFile> found{SetFoundFile(tree / "a", 1, tree.path())};
    auto unchanged = std::make_shared<FilesystemBackupSet>(
        2, "Set", std::vector<std::string>{tree.path()}, true);
    unchanged->replaceFound(found, 1, 1);
    open(unchanged);
    editor->nameTextField()->setText("Renamed");
    emit editor->nameTextField()->textEdited("Renamed");
    editor->clickSave();
    EXPECT_EQ(codes, std::vector<int>{0});
    EXPECT_EQ(editor->backupSet(), unchanged) << "an unchanged folder set ends at once";
    EXPECT_EQ(unchanged->name(), "Renamed");
    EXPECT_FALSE(unchanged->churning());
    EXPECT_EQ(unchanged->count(), 1);
    // A reject after Save adds no second code.
    editor->window()->reject();  // closing after Save ends nothing more
    EXPECT_EQ(codes, std::vector<int>{0});

    // A query set whose text was cleared comes back as a folder set, to be counted afresh.
    codes.clear();
    auto querySet = std::make_shared<SpotlightBackupSet>(
        4, "Query", std::vector<std::string>{tree.path()}, "holiday", true);
    querySet->replaceFound(found, 1, 1);
    open(querySet);
    EXPECT_EQ(editor->queryTextField()->text(), "holiday");
    // Cleared without a typeQuery call, so Save has to notice the empty query itself.
    editor->queryTextField()->clear();
    editor->clickSave();
    EXPECT_EQ(codes, std::vector<int>{0});
    auto* folderSet = dynamic_cast<FilesystemBackupSet*>(editor->backupSet().get());
    ASSERT_NE(folderSet, nullptr);
    EXPECT_EQ(folderSet->name(), "Query");
    EXPECT_TRUE(folderSet->churning());
    EXPECT_EQ(folderSet->count(), 0);
    EXPECT_EQ(clock.pendingCount(), 0u);

    // Both ways of leaving without saving end with kCancel and drop the recount that typing had
    // scheduled.
    for (bool closeButton : {false, true}) {
        codes.clear();
        open(std::make_shared<FilesystemBackupSet>(5, "Set", std::vector<std::string>{}, true));
        type("ab");
        if (closeButton) {
            editor->window()->reject();
        } else {
            editor->clickCancel();
        }
        EXPECT_EQ(codes, std::vector<int>{BackupSetEditorController::kCancel});
        EXPECT_EQ(editor->endCode(), BackupSetEditorController::kCancel);
        EXPECT_EQ(clock.pendingCount(), 0u) << "no recount after the editor ended";
    }
}

}  // namespace
}  // namespace tavi
