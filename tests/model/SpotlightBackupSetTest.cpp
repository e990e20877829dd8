/*
 * Tests SpotlightBackupSet: how free text becomes a metadata query expression, how a query result
 * becomes a found file with its scope, and how a live set keeps its found list against a temporary
 * folder. The fixture writes five files, four of them matching a case-insensitive "*.jpg" name
 * query, and every fixture test runs twice, with the set told to refresh its whole found list on
 * each query update or not. Some tests drive the query through this thread's run loop and watch
 * notifications by token. Others step the set through a manually run ChurnMachine and read counts
 * from its statistics.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mdquery/QueryTestSupport.h"
#include "model/ChurnMachine.h"
#include "model/ChurnOperation.h"
#include "model/ChurnSet.h"
#include "model/ChurnStats.h"
#include "model/SpotlightBackupSet.h"
#include "platform/mdquery/QueryParser.h"
#include "runtime/NotificationCenter.h"
#include "runtime/RunLoop.h"
#include "support/DescriptorsUsedUp.h"
#include "support/StderrCapture.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
// Path to size.
using Files = std::map<std::string, int64_t>;

// The found list as path to size; a path found twice, or an empty one, fails the test.
Files filesOf(const std::vector<SetFoundFile>& found) {
    Files files;
    for (const auto& file : found) {
        EXPECT_FALSE(file.path().empty());
        // emplace keeps the first size and returns false for a repeated path, and that flag is
        // what catches a duplicate.
        EXPECT_TRUE(files.emplace(file.path(), file.size()).second) << "twice: " << file.path();
    }
    return files;
}

// For the fixture's four matching files this is 10 + 20 + 30 + 40 = 100, the size the statistics
// test expects.
int64_t totalSize(const Files& files) {
    int64_t size = 0;
    for (const auto& [path, fileSize] : files) size += fileSize;
    return size;
}

// Reads the list stored under key in an update's userInfo; every entry must hold a SetFoundFile,
// and entries that don't fail the test and are skipped.
std::set<std::string> pathsUnder(const Dict& update, const char* key) {
    std::set<std::string> paths;
    for (const auto& result : lookup(update, key).asList()) {
        const auto file = result.asObject<SetFoundFile>();
        EXPECT_TRUE(file);
        if (file) paths.insert(file->path());
    }
    return paths;
}

// Text that parses as a query is passed through unchanged; anything else is wrapped in
// kTextSearchTemplate, with its quotes and backslashes escaped.
TEST(SpotlightBackupSetTemplateTest, TextWithoutAComparisonIsSearchedWithTheTemplate) {
    const std::string filled =
        R"((* == "holiday"wcd || kMDItemTextContent = "holiday"c) && )"
        R"((kMDItemContentTypeTree = "public.content" || kMDItemContentTypeTree = "public.data"))";
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"holiday", filled},
        {R"(kMDItemFSName == "*.jpg"c && kMDItemFSSize > 100000)",
         R"(kMDItemFSName == "*.jpg"c && kMDItemFSSize > 100000)"},
        {"kMDItemFSSize>5", "kMDItemFSSize>5"},
        // Has "=" but does not parse: searched as text.
        {"a = b", std::string(SpotlightBackupSet::kTextSearchTemplate)},
        {R"(say "hi")", std::string(SpotlightBackupSet::kTextSearchTemplate)},
        {R"(back\slash\)", std::string(SpotlightBackupSet::kTextSearchTemplate)},
    };
    // The escaped text for each case, substituted for every "%@" in the expected string; it is
    // empty where the expected string holds no "%@".
    const std::string escapedFor[] = {"", "", "", "a = b", R"(say \"hi\")", R"(back\\slash\\)"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string expected = cases[i].expected;
        for (size_t at = expected.find("%@"); at != std::string::npos; at = expected.find("%@")) {
            expected.replace(at, 2, escapedFor[i]);
        }
        const std::string expression = SpotlightBackupSet::queryExpressionForText(cases[i].text);
        EXPECT_EQ(expression, expected) << cases[i].text;
        // Whatever text goes in, the resulting expression must also be accepted by
        // MetadataQuery::create.
        EXPECT_TRUE(MetadataQuery::create(expression)) << expression;
    }
}

// A plain word finds files by name (any case, accents or word start) and text files by
// content, but never a folder of that name.
TEST(SpotlightBackupSetTemplateTest, PlainWordMatchesNamesAndTextButNoFolders) {
    const auto expression =
        QueryParser(SpotlightBackupSet::queryExpressionForText("holiday"), 0).parse(nullptr);
    ASSERT_TRUE(expression);
    struct Case {
        const char* path;
        FileKind kind;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {"/d/Summer Holiday.JPG", FileKind::Regular, nullptr, true},
        {"/d/HOLIDAYS.zip", FileKind::Regular, nullptr, true},
        {"/d/plans.txt", FileKind::Regular, "Our HOLIDAY plans", true},
        {"/d/plans.bin", FileKind::Regular, "Our holiday plans", false},
        {"/d/workday.txt", FileKind::Regular, "nothing here", false},
        {"/d/Holiday", FileKind::Directory, nullptr, false},
    };
    // Each case sets only path and kind, plus a content loader when it has text, so cases without
    // text cannot match by content.
    for (const Case& c : cases) {
        FileFacts facts;
        facts.path = c.path;
        facts.kind = c.kind;
        MetadataItem::TextLoader loader;
        if (c.text) loader = [text = std::string(c.text)](const FileFacts&) { return text; };
        // plans.bin holds the word yet must not match, so a content match takes more than the
        // loaded text.
        EXPECT_EQ(expression->matches(MetadataItem(facts, loader)), c.matches) << c.path;
    }
}

TEST(SpotlightBackupSetTemplateTest, FoundFileOfAResult) {
    FileFacts file;
    file.path = "/data/a.jpg";
    file.size = 42;
    FileFacts folder = file;
    folder.kind = FileKind::Directory;

    // The scope is the listed root holding the path, "/data" here; with no roots there is no
    // scope.
    const SetFoundFile scoped =
        SpotlightBackupSet::foundFileForItem(MetadataItem(file), {"/data", "/other"});
    EXPECT_EQ(scoped.path(), "/data/a.jpg");
    EXPECT_EQ(scoped.size(), 42);
    EXPECT_EQ(scoped.scope(), "/data");
    EXPECT_EQ(SpotlightBackupSet::foundFileForItem(MetadataItem(file), {}).scope(), std::nullopt);
    // A folder yields an empty found file: no path, size 0 and no scope.
    const SetFoundFile empty = SpotlightBackupSet::foundFileForItem(MetadataItem(folder), {"/d"});
    EXPECT_TRUE(empty.path().empty());
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(empty.scope(), std::nullopt);
}

class SpotlightBackupSetTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        folder_.write("a.jpg", 10);
        folder_.write("b.jpg", 20);
        folder_.write("sub/c.jpg", 30);
        folder_.write("album.jpg/d.jpg", 40);  // the folder matches too
        folder_.write("e.txt", 50);
        // The query compares names case-insensitively, so the folder "album.jpg" matches as well
        // as the .jpg files.
        set_ = std::make_shared<SpotlightBackupSet>(-1, "Pictures",
                                                    std::vector<std::string>{folder_.root()},
                                                    R"(kMDItemFSName == "*.jpg"c)", true);
        const MetadataQuery::Batch quick{1000, 0.05};
        // The small early batches make the initial gathering post progress notifications before it
        // finishes, which the first test counts.
        set_->setBatchingParameters({{1, 0.05}, {1, 0.05}, quick});
        set_->setShouldUpdateAllFoundWithQueryUpdates(GetParam());
    }

    void TearDown() override {
        // Removes every observer, since their lambdas capture locals of the test that just ended.
        for (uint64_t token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }

    void observe(const char* name, const void* object, NotificationCenter::Observer observer) {
        tokens_.push_back(NotificationCenter::defaultCenter().addObserver(name, object, observer));
    }

    // The snapshot agrees with itself and holds exactly `expected`.
    void expectFound(const Files& expected) {
        // One snapshot is read so that files, count and size all come from the same moment.
        const auto snapshot = set_->foundSnapshot();
        const Files found = filesOf(snapshot.files);
        EXPECT_EQ(found, expected);
        EXPECT_EQ(snapshot.count, static_cast<int64_t>(expected.size()));
        EXPECT_EQ(snapshot.size, totalSize(expected));
        for (const auto& file : snapshot.files) EXPECT_EQ(file.scope(), folder_.root());
    }

    TempFolder folder_;
    std::shared_ptr<SpotlightBackupSet> set_;
    std::vector<uint64_t> tokens_;
};

TEST_P(SpotlightBackupSetTest, FoundListCountAndSizeAreExactAfterEveryNotification) {
    const bool live = GetParam();
    int finished = 0;
    std::vector<Dict> updates;
    observe(SpotlightBackupSetInitialQueryFinishedNotification, set_.get(),
            [&](const Notification&) { ++finished; });
    observe(SpotlightBackupSetUpdatedNotification, set_.get(),
            [&](const Notification& n) { updates.push_back(n.userInfo); });

    // Right after startQuery the set counts as both churning and gathering.
    set_->startQuery();
    EXPECT_TRUE(set_->churning());
    EXPECT_TRUE(set_->isGathering());
    // Progress batches: outside live mode the found list stays empty until the end.
    int progress = 0;
    // Registered after startQuery with no object, so it sees any query's progress; it is still in
    // time because results only arrive once runUntil turns the run loop.
    observe(MetadataQueryGatheringProgressNotification, nullptr, [&](const Notification&) {
        ++progress;
        const auto snapshot = set_->foundSnapshot();
        // In live mode the found list fills during gathering and its count matches the files;
        // otherwise it stays empty until gathering ends.
        EXPECT_EQ(snapshot.files.empty(), !live);
        EXPECT_EQ(filesOf(snapshot.files).size(), live ? static_cast<size_t>(snapshot.count) : 0u);
    });
    ASSERT_TRUE(runUntil([&] { return finished > 0; }));
    EXPECT_GE(progress, 1);
    EXPECT_FALSE(set_->churning());
    EXPECT_FALSE(set_->isGathering());
    Files expected = {{folder_.path("a.jpg"), 10},
                      {folder_.path("b.jpg"), 20},
                      {folder_.path("sub/c.jpg"), 30},
                      {folder_.path("album.jpg/d.jpg"), 40}};
    expectFound(expected);

    // Waits until the latest update names the path under the given key, then checks the full
    // snapshot, so count and size must be exact after each single update, not just eventually.
    auto step = [&](const std::function<void()>& change, const char* key, const std::string& path) {
        updates.clear();
        change();
        ASSERT_TRUE(runUntil([&] {
            return !updates.empty() && pathsUnder(updates.back(), key).count(path);
        })) << path;
        expectFound(expected);
    };
    expected[folder_.path("f.jpg")] = 5;
    step([&] { folder_.write("f.jpg", 5); }, kMetadataQueryUpdateAddedItemsKey,
         folder_.path("f.jpg"));
    // The write appends 7 bytes to the 10 already there, so the expected size is 17.
    expected[folder_.path("a.jpg")] = 17;
    step([&] { folder_.write("a.jpg", 7, true); }, kMetadataQueryUpdateChangedItemsKey,
         folder_.path("a.jpg"));
    expected.erase(folder_.path("b.jpg"));
    step([&] { fs::remove(folder_.path("b.jpg")); }, kMetadataQueryUpdateRemovedItemsKey,
         folder_.path("b.jpg"));
    // Changes after the initial gathering never post the initial-finished notification again.
    EXPECT_EQ(finished, 1);
}

// A search left incomplete for want of descriptors is the set's failure, which a run that uses
// the set reports, until a search completes.
TEST_P(SpotlightBackupSetTest, ASearchShortOfDescriptorsIsTheSetsFailureUntilOneCompletes) {
    if (DescriptorsUsedUp::hindersTheSanitizers()) {
        GTEST_SKIP() << "the sanitizers need descriptors of their own";
    }
    // The query host and this thread's run loop exist before the descriptors run out.
    set_->startQuery();
    ASSERT_TRUE(runUntil([&] { return !set_->isGathering(); }));
    EXPECT_EQ(set_->failureReason(), "");

    // Descriptors stay used up only while this object lives; it is reset before the assertion, so
    // a failed run still gets them back.
    auto used = std::make_unique<DescriptorsUsedUp>();
    set_->startQuery();
    const bool ended = runUntil([&] { return !set_->isGathering(); });
    used.reset();
    ASSERT_TRUE(ended);
    EXPECT_NE(set_->failureReason().find("Too many open files"), std::string::npos);

    // With descriptors back, a completed search clears the failure reason and finds the same four
    // files.
    set_->startQuery();
    ASSERT_TRUE(runUntil([&] { return !set_->isGathering(); }));
    EXPECT_EQ(set_->failureReason(), "");
    expectFound({{folder_.path("a.jpg"), 10}, {folder_.path("b.jpg"), 20},
                 {folder_.path("sub/c.jpg"), 30}, {folder_.path("album.jpg/d.jpg"), 40}});
}

TEST_P(SpotlightBackupSetTest, StoppingTheQueryKeepsWhatWasFound) {
    int finished = 0;
    observe(SpotlightBackupSetInitialQueryFinishedNotification, set_.get(),
            [&](const Notification&) { ++finished; });
    set_->startQuery();
    ASSERT_TRUE(runUntil([&] { return finished > 0; }));
    set_->stopQuery();
    // Written after stopQuery, and the run loop then gets 0.2 seconds; the count must stay at 4.
    folder_.write("late.jpg", 1);
    RunLoop::current().runFor(0.2);
    EXPECT_EQ(set_->foundSnapshot().count, 4);

    // The copy keeps the query and the found files but is not gathering.
    const auto copy = set_->copy();
    auto* copied = dynamic_cast<SpotlightBackupSet*>(copy.get());
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->query(), set_->query());
    EXPECT_FALSE(copied->isGathering());
    EXPECT_EQ(copied->allFound().size(), 4u);
}

TEST_P(SpotlightBackupSetTest, StatisticsChurnCountsTheMatchingFiles) {
    ChurnMachine machine(ChurnMachine::Threading::Manual);
    // As every caller does, the set is marked churning; the operation then starts the query
    // and waits for its first gathering.
    set_->setChurning(true);
    machine.addProcessOperation(std::make_shared<ChurnSet>(ChurnOperation::kTypeAdd, set_));
    // Runs up to 200 passes, stopping once a pass returns true and the churn has finished.
    for (int pass = 0; pass < 200 && !(machine.runPass() && machine.isChurnFinished()); ++pass) {
    }
    ASSERT_TRUE(machine.isChurnFinished());
    int64_t count = 0, size = 0;
    // 4 files and 100 bytes: 10 + 20 + 30 + 40.
    machine.stats().copyCount(count, size, ChurnStats::kSourceSets);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(size, 100);
}

// A query text up to the length limit runs; one byte longer is refused with the reason in the
// log, and the set's operation ends having found nothing.
TEST_P(SpotlightBackupSetTest, AQueryRunsUpToTheLengthLimitAndIsRefusedPastIt) {
    const std::string query = set_->query();
    struct Case {
        size_t length;
        int64_t found;
    };
    for (const Case& c : {Case{SpotlightBackupSet::kMaxQueryLength, 4},
                          Case{SpotlightBackupSet::kMaxQueryLength + 1, 0}}) {
        SCOPED_TRACE(c.length);
        // Blanks between tokens are skipped, so the padded text means the same query.
        set_->setQuery(query + std::string(c.length - query.size(), ' '));
        TemporaryFolder logs;
        StderrCapture log(logs / "log");
        // A fresh machine for each case, with the set marked churning again before its operation
        // is added.
        ChurnMachine machine(ChurnMachine::Threading::Manual);
        set_->setChurning(true);
        machine.addProcessOperation(std::make_shared<ChurnSet>(ChurnOperation::kTypeAdd, set_));
        for (int pass = 0; pass < 200 && !(machine.runPass() && machine.isChurnFinished());
             ++pass) {
        }
        ASSERT_TRUE(machine.isChurnFinished());
        int64_t count = 0, size = 0;
        machine.stats().copyCount(count, size, ChurnStats::kSourceSets);
        EXPECT_EQ(count, c.found);
        const bool refused =
            log.text().find("Query for set Pictures cannot run: it is " + std::to_string(c.length) +
                            " bytes long, more than the 65536") != std::string::npos;
        // The refusal message must appear exactly when nothing was found.
        EXPECT_EQ(refused, c.found == 0) << log.text();
    }
}

TEST_P(SpotlightBackupSetTest, CancellingWhileTheQueryGathersEndsTheOperation) {
    ChurnMachine machine(ChurnMachine::Threading::Manual);
    auto operation = std::make_shared<ChurnSet>(ChurnOperation::kTypeAdd, set_);
    set_->setChurning(true);
    // The first step starts the query; its results wait for this thread's run loop.
    ChurnStats stats;
    // The first step starts the query and returns waiting, because results need this thread's run
    // loop.
    ASSERT_EQ(operation->processWithChurnStats(stats, 65), ChurnOperation::kStepWaiting);
    ASSERT_TRUE(set_->isGathering());
    // Cancelling before the machine ever runs stops gathering and clears churning at once, as the
    // next checks show.
    operation->cancel();
    machine.addProcessOperation(operation);
    EXPECT_FALSE(set_->isGathering());
    EXPECT_FALSE(set_->churning());
    // Ten passes are enough for the cancelled operation to finish.
    for (int pass = 0; pass < 10 && !(machine.runPass() && machine.isChurnFinished()); ++pass) {
    }
    EXPECT_TRUE(machine.isChurnFinished());
}

// Runs each fixture test once with the found list refreshed on each query update ("Live") and once
// without ("NotLive").
INSTANTIATE_TEST_SUITE_P(Modes, SpotlightBackupSetTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Live" : "NotLive"; });

}  // namespace
}  // namespace tavi
