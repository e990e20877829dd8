/*
 * Checks how WatcherEventClassifier turns watcher events into scan-cache changes, deciding for
 * each path whether the selection tree or a backup set claims it. The fixture fills a selection
 * tree and an ordered list of overlapping sets. changes() builds a new classifier over them on
 * every call and flattens the result into tuples, so each table case compares a whole expected
 * list and a failure prints readable values.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "backup/WatcherEventClassifier.h"
#include "model/BackupFilesystem.h"
#include "model/FilesystemBackupSet.h"
#include "model/SelectionState.h"
#include "model/SpotlightBackupSet.h"

namespace tavi {
namespace {

// A change as (path, Modified/Deleted, tree mark, set ident or -1, folder).
using Change = std::tuple<std::string, std::string, bool, int32_t, bool>;

// Reduces each change to a comparable tuple. A change with no backup set gets -1 in the ident
// slot, as every tree-claimed change does in the cases below.
std::vector<Change> flatten(const std::vector<ScanCacheChange>& changes) {
    std::vector<Change> flat;
    for (const auto& c : changes) {
        flat.emplace_back(c.filename, c.type, c.filesystem,
                          c.backupSet ? c.backupSet->ident() : -1, c.isDirectory);
    }
    return flat;
}

const std::string M = ScanCacheUpdateTypeModified;
const std::string D = ScanCacheUpdateTypeDeleted;

// A file event unless isDir is set; dst is only filled for renames.
WatcherEvent ev(int32_t type, std::optional<std::string> src, std::optional<std::string> dst = {},
                bool isDir = false) {
    return WatcherEvent{type, isDir, std::move(src), std::move(dst)};
}

class WatcherEventClassifierTest : public ::testing::Test {
  protected:
    // Besides /data/in and its excluded child, the tree excludes /sets/both/excluded, a folder
    // that only sets name; the cases show that this exclusion still removes the path.
    void SetUp() override {
        tree_.setNodeAtPath("/data/in", kSelectionStateIncluded);
        tree_.setNodeAtPath("/data/in/excluded", kSelectionStateExcluded);
        tree_.setNodeAtPath("/sets/both/excluded", kSelectionStateExcluded);
        // Order matters: /sets/both/x goes to set 1, the last active folder set covering it. Sets
        // 3 and 4 come later but do not take it, one being inactive and the other a Spotlight set.
        // Set 5 overlaps /data/in to show that the tree wins.
        sets_ = {
            std::make_shared<FilesystemBackupSet>(2, "outer", std::vector<std::string>{"/sets"},
                                                  true),
            std::make_shared<FilesystemBackupSet>(1, "inner",
                                                  std::vector<std::string>{"/sets/both"}, true),
            std::make_shared<FilesystemBackupSet>(3, "inactive",
                                                  std::vector<std::string>{"/sets/both"}, false),
            std::make_shared<SpotlightBackupSet>(4, "query",
                                                 std::vector<std::string>{"/sets/both"}, "x",
                                                 true),
            std::make_shared<FilesystemBackupSet>(5, "also the tree's",
                                                  std::vector<std::string>{"/data/in/set"}, true),
        };
    }

    // Reports through lost whether the result flagged dropped events, when a pointer is given.
    std::vector<Change> changes(const std::vector<WatcherEvent>& events, bool* lost = nullptr) {
        const auto result = WatcherEventClassifier(tree_, sets_).changesForEvents(events);
        if (lost) *lost = result.eventsLost;
        return flatten(result.changes);
    }

    BackupFilesystem tree_;
    std::vector<std::shared_ptr<BackupSet>> sets_;
};

TEST_F(WatcherEventClassifierTest, PathsAreClaimedByTheTreeOrTheLastActiveFolderSet) {
    struct Case {
        const char* path;
        std::vector<Change> expected;
    };
    // /sets/bothersome/x and /data/input/x show that roots match whole path components, so they
    // fall to set 2 or to nothing.
    const Case cases[] = {
        {"/data/in/new.txt", {{"/data/in/new.txt", M, true, -1, false}}},
        {"/data/in/excluded/x", {}},
        // The tree's choice comes first, even where a set claims the path too.
        {"/data/in/set/x", {{"/data/in/set/x", M, true, -1, false}}},
        {"/data/input/x", {}},
        {"/sets/a/x", {{"/sets/a/x", M, false, 2, false}}},
        {"/sets/both/x", {{"/sets/both/x", M, false, 1, false}}},
        {"/sets/both/excluded/x", {}},
        {"/sets/bothersome/x", {{"/sets/bothersome/x", M, false, 2, false}}},
        {"/elsewhere/x", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(changes({ev(kFileSystemEventContentChanged, c.path)}), c.expected) << c.path;
    }
}

TEST_F(WatcherEventClassifierTest, EventTypesBecomeChanges) {
    struct Case {
        const char* what;
        std::vector<WatcherEvent> events;
        std::vector<Change> expected;
        bool lost = false;
    };
    // A rename splits into a deletion of its source and a modification of its destination, each
    // claimed on its own, so a half that lands outside or excluded yields nothing. A
    // dropped-events event adds no change but sets lost.
    const Case cases[] = {
        {"created", {ev(kFileSystemEventCreated, "/data/in/a")}, {{"/data/in/a", M, true, -1, false}}},
        {"deleted", {ev(kFileSystemEventDeleted, "/data/in/a")}, {{"/data/in/a", D, true, -1, false}}},
        {"renamed within the selection",
         {ev(kFileSystemEventRenamed, "/data/in/a", "/sets/b")},
         {{"/data/in/a", D, true, -1, false}, {"/sets/b", M, false, 2, false}}},
        {"renamed from included to excluded",
         {ev(kFileSystemEventRenamed, "/data/in/a", "/data/in/excluded/a")},
         {{"/data/in/a", D, true, -1, false}}},
        {"renamed in from nowhere",
         {ev(kFileSystemEventRenamed, "/elsewhere/a", "/data/in/a")},
         {{"/data/in/a", M, true, -1, false}}},
        {"lost events alone", {ev(kFileSystemEventsDropped, std::nullopt)}, {}, true},
        {"lost events among others",
         {ev(kFileSystemEventCreated, "/data/in/a"), ev(kFileSystemEventsDropped, std::nullopt)},
         {{"/data/in/a", M, true, -1, false}},
         true},
        {"a folder created", {ev(kFileSystemEventFolderCreated, "/data/in/d", {}, true)},
         {{"/data/in/d", M, true, -1, true}}},
        // Whatever was catalogued below a folder that goes has gone, whoever selected it.
        {"a folder above the selection renamed away",
         {ev(kFileSystemEventRenamed, "/data", "/elsewhere/data", true)},
         {{"/data", D, false, -1, true}}},
        {"a folder above the selection deleted",
         {ev(kFileSystemEventDeleted, "/sets", {}, true)},
         {{"/sets", D, false, 2, true}}},
        {"a file outside deleted", {ev(kFileSystemEventDeleted, "/elsewhere/a")}, {}},
        {"no path", {ev(kFileSystemEventCreated, std::nullopt)}, {}},
    };
    for (const Case& c : cases) {
        bool lost = false;
        EXPECT_EQ(changes(c.events, &lost), c.expected) << c.what;
        EXPECT_EQ(lost, c.lost) << c.what;
    }
}

}  // namespace
}  // namespace tavi
