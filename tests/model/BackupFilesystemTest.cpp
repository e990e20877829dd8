#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteTransaction.h"
#include "model/BackupFilesystem.h"
#include "support/SmallStack.h"
#include "support/StderrCapture.h"
#include "support/TestFiles.h"
#include "support/TextSearch.h"

namespace tavi {
namespace {

using Rows = std::vector<std::pair<std::string, int>>;

class BackupFilesystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_.open(root_ / "state.db");
        db_.executeUpdate(
            "CREATE TABLE IF NOT EXISTS nodes (path TEXT NOT NULL PRIMARY KEY, state INTEGER)");
    }

    Rows storedRows() {
        Rows rows;
        auto result = db_.executeQuery("SELECT path, state FROM nodes");
        while (result.nextRow()) {
            rows.emplace_back(result.stringForIndex(0).value_or(""), result.intForIndex(1));
        }
        return rows;
    }

    void storeRows(const Rows& rows) {
        for (const auto& [path, state] : rows) {
            db_.executeUpdate("INSERT INTO nodes VALUES (?, ?)", {path, state});
        }
    }

    ScopedTaviRoot root_;
    SQLiteDatabase db_;
};

TEST_F(BackupFilesystemTest, EffectiveStateIsTheDeepestChoiceOnThePath) {
    BackupFilesystem tree;
    EXPECT_EQ(tree.stateOfNodeAtPath("/anything/at/all"), 0);

    ASSERT_TRUE(tree.setNodeAtPath("/Users", 1));
    ASSERT_TRUE(tree.setNodeAtPath("/Users/ann/Library", 2));
    const std::pair<const char*, int> cases[] = {
        {"/Users/ann/Documents/a.txt", 1},
        {"/Users/ann/Library/Caches/x", 2},
        {"/Users", 1},
        {"/Users/ann", 1},
        {"/Applications", 0},
        {"/", 0},
        {"/Users/ann/Library Old/x", 1},
        {"Users/ann/Library/x", 0},
    };
    for (const auto& [path, state] : cases) EXPECT_EQ(tree.stateOfNodeAtPath(path), state) << path;
}

TEST_F(BackupFilesystemTest, SettingWhatIsAlreadyInheritedCreatesNothing) {
    BackupFilesystem tree;
    ASSERT_TRUE(tree.setNodeAtPath("/Users", 1));
    EXPECT_FALSE(tree.setNodeAtPath("/Users/ann/Documents", 1));
    EXPECT_TRUE(tree.root().childNamed("Users")->children().empty());

    EXPECT_FALSE(tree.setNodeAtPath("docs/a.txt", 2));
    EXPECT_EQ(tree.root().children().size(), 1u);

    // An existing node is set even when it inherits the same state already.
    ASSERT_TRUE(tree.setNodeAtPath("/Users/ann/Library", 2));
    EXPECT_TRUE(tree.setNodeAtPath("/Users/ann", 1));
}

TEST_F(BackupFilesystemTest, RecursiveSetDropsChoicesBelow) {
    BackupFilesystem tree;
    ASSERT_TRUE(tree.setNodeAtPath("/Users/ann", 1));
    ASSERT_TRUE(tree.setNodeAtPath("/Users", 2));
    // Asked first, before anything allocates: an index still holding the freed child finds it
    // while its memory is intact, whereas a later allocation may reuse that memory and hide it.
    EXPECT_EQ(tree.root().childNamed("Users")->childNamed("ann"), nullptr);
    EXPECT_EQ(tree.stateOfNodeAtPath("/Users/ann/x"), 2);

    ASSERT_TRUE(tree.writeToDatabase(db_));
    EXPECT_EQ(storedRows(), (Rows{{"/Users", 2}}));

    // The dropped child is no longer found by its name: choosing it again makes a new one.
    ASSERT_TRUE(tree.setNodeAtPath("/Users/ann", 1));
    EXPECT_EQ(tree.root().childNamed("Users")->children().size(), 1u);
    ASSERT_TRUE(tree.writeToDatabase(db_));
    EXPECT_EQ(storedRows(), (Rows{{"/Users", 2}, {"/Users/ann", 1}}));
}

TEST_F(BackupFilesystemTest, SaveAndLoadRoundTrip) {
    BackupFilesystem tree;
    ASSERT_TRUE(tree.setNodeAtPath("/Users", 1));
    ASSERT_TRUE(tree.setNodeAtPath("/Users/ann/Library", 2));
    ASSERT_TRUE(tree.setNodeAtPath("/Users/ann/Library/Mail", 1));
    ASSERT_TRUE(tree.setNodeAtPath("/srv", 1));
    ASSERT_TRUE(tree.writeToDatabase(db_));
    // Parents first; the folders leading to choices (state 0) are not stored.
    const Rows expected = {
        {"/Users", 1}, {"/Users/ann/Library", 2}, {"/Users/ann/Library/Mail", 1}, {"/srv", 1}};
    EXPECT_EQ(storedRows(), expected);

    BackupFilesystem loaded;
    ASSERT_TRUE(loaded.populateFromDatabase(db_));
    for (const char* path :
         {"/Users/x", "/Users/ann/Library/x", "/Users/ann/Library/Mail/m", "/srv/a", "/opt"}) {
        EXPECT_EQ(loaded.stateOfNodeAtPath(path), tree.stateOfNodeAtPath(path)) << path;
    }
    ASSERT_TRUE(loaded.writeToDatabase(db_));
    EXPECT_EQ(storedRows(), expected);
}

TEST_F(BackupFilesystemTest, LoadingFollowsRowOrder) {
    storeRows({{"/a", 1}, {"/a/b", 1}});
    BackupFilesystem parentFirst;
    ASSERT_TRUE(parentFirst.populateFromDatabase(db_));
    EXPECT_TRUE(parentFirst.root().childNamed("a")->children().empty());

    db_.executeUpdate("DELETE FROM nodes");
    storeRows({{"/a/b", 1}, {"/a", 1}});
    BackupFilesystem childFirst;
    ASSERT_TRUE(childFirst.populateFromDatabase(db_));
    ASSERT_NE(childFirst.root().childNamed("a")->childNamed("b"), nullptr);
    EXPECT_EQ(childFirst.root().childNamed("a")->childNamed("b")->state(), 1);
}

TEST_F(BackupFilesystemTest, FailuresAreAnsweredNo) {
    db_.executeUpdate("DROP TABLE nodes");
    BackupFilesystem tree;
    ASSERT_TRUE(tree.setNodeAtPath("/a", 1));
    EXPECT_FALSE(tree.populateFromDatabase(db_));
    EXPECT_FALSE(tree.writeToDatabase(db_));
    EXPECT_EQ(tree.stateOfNodeAtPath("/a"), 1);
}

TEST_F(BackupFilesystemTest, FailedWriteLeavesTheStoredRows) {
    storeRows({{"/kept", 1}});
    // A trigger makes the second insert fail half way through the write.
    db_.executeUpdate(
        "CREATE TRIGGER refuse BEFORE INSERT ON nodes WHEN NEW.path = '/b' BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END");
    BackupFilesystem tree;
    ASSERT_TRUE(tree.setNodeAtPath("/a", 1));
    ASSERT_TRUE(tree.setNodeAtPath("/b", 1));
    EXPECT_FALSE(tree.writeToDatabase(db_));
    EXPECT_EQ(storedRows(), (Rows{{"/kept", 1}}));
}

// Each node of a path-node tree, depth first in child order: its path and its own state.
std::vector<std::string> described(const PathNode::Ptr& root) {
    std::vector<std::string> lines;
    std::vector<PathNode::Ptr> pending{root};
    while (!pending.empty()) {
        const PathNode::Ptr node = std::move(pending.back());
        pending.pop_back();
        lines.push_back(node->path() + " " + std::to_string(node->rawState()));
        const auto& children = node->childrenLoadIfNecessary(false);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return lines;
}

// The tree as it was built before it was built in O(n log n): each node added to its parent in
// turn, the siblings sorted at every addition.
PathNode::Ptr treeAddingOneByOne(const BackupFilesystem& selection) {
    auto root = PathNode::nodeAtRelativePathWithParent("/", nullptr);
    std::vector<std::pair<const BackupFilesystemNode*, PathNode*>> pending{
        {&selection.root(), root.get()}};
    while (!pending.empty()) {
        auto [node, pathNode] = pending.back();
        pending.pop_back();
        for (const auto& child : node->children()) {
            auto added = PathNode::nodeAtRelativePathWithParent(child->name(), pathNode);
            if (child->state() != kSelectionStateInherit) added->setState(child->state());
            pending.emplace_back(child.get(), added.get());
        }
    }
    return root;
}

// Rows in no order, nested, names that differ only in case: a parent is made by its first
// descendant's row, a row its ancestors' states already give is dropped, siblings sort
// case-insensitively with bytes breaking ties, and states are normalised against the parent.
TEST_F(BackupFilesystemTest, ShuffledNestedRowsMakeTheSortedTree) {
    storeRows({{"/srv/b", 1},
               {"/Users/ann/Library", 2},
               {"/srv/B", 1},
               {"/Users", 1},
               {"/srv/a2", 1},
               {"/srv/A", 2},
               {"/srv/_x", 1},
               {"/srv/a", 1},
               {"/Users/ann/Documents/b", 2},
               {"/Users/ann/Documents/A", 1}});
    BackupFilesystem selection;
    ASSERT_TRUE(selection.populateFromDatabase(db_));
    const std::vector<std::string> expected = {
        "/ 0",
        "/srv 0",
        "/srv/_x 1",
        "/srv/A 0",
        "/srv/a 1",
        "/srv/a2 1",
        "/srv/B 1",
        "/srv/b 1",
        "/Users 1",
        "/Users/ann 0",
        "/Users/ann/Documents 0",
        "/Users/ann/Documents/b 2",
        "/Users/ann/Library 2",
    };
    EXPECT_EQ(described(selection.generatePathNodeTree()), expected);
    // The stored order is the order the rows came in.
    ASSERT_TRUE(selection.writeToDatabase(db_));
    EXPECT_EQ(storedRows(), (Rows{{"/srv/b", 1},
                                  {"/srv/B", 1},
                                  {"/srv/a2", 1},
                                  {"/srv/A", 2},
                                  {"/srv/_x", 1},
                                  {"/srv/a", 1},
                                  {"/Users", 1},
                                  {"/Users/ann/Library", 2},
                                  {"/Users/ann/Documents/b", 2}}));
}

TEST_F(BackupFilesystemTest, ARandomSelectionMakesTheTreeThatAddingOneByOneMade) {
    const char* const names[] = {"a", "A", "b", "B", "ab", "aB", "Ab", "_", "a b", "\xc3\xa9"};
    std::mt19937 random(7);
    auto pick = [&](size_t count) {
        return std::uniform_int_distribution<size_t>(0, count - 1)(random);
    };
    std::set<std::string> paths;
    while (paths.size() < 3000) {
        std::string path;
        for (size_t depth = 1 + pick(4); depth > 0; --depth)
            path += "/" + std::string(names[pick(std::size(names))]);
        paths.insert(path);
    }
    Rows rows;
    for (const std::string& path : paths) rows.emplace_back(path, 1 + int(pick(2)));
    std::shuffle(rows.begin(), rows.end(), random);
    SQLiteTransaction storing(db_);
    storeRows(rows);
    storing.commit();
    BackupFilesystem selection;
    ASSERT_TRUE(selection.populateFromDatabase(db_));
    const std::vector<std::string> tree = described(selection.generatePathNodeTree());
    EXPECT_GT(tree.size(), 1000u);
    EXPECT_EQ(tree, described(treeAddingOneByOne(selection)));
}

TEST_F(BackupFilesystemTest, PathNodeTreeCarriesNormalisedChoices) {
    BackupFilesystem tree;
    ASSERT_TRUE(tree.setNodeAtPath("/Users", 1));
    ASSERT_TRUE(tree.setNodeAtPath("/Users/ann/Library", 2));
    ASSERT_TRUE(tree.setNodeAtPath("/srv/x", 2));  // excluded under nothing: becomes 0

    auto root = tree.generatePathNodeTree();
    EXPECT_EQ(root->path(), "/");
    EXPECT_EQ(root->rawState(), 0);
    const auto& top = root->childrenLoadIfNecessary(false);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0]->filename(), "srv");
    EXPECT_EQ(top[1]->filename(), "Users");
    EXPECT_EQ(top[1]->rawState(), 1);
    EXPECT_EQ(top[0]->childrenLoadIfNecessary(false)[0]->rawState(), 0);

    auto ann = top[1]->childrenLoadIfNecessary(false)[0];
    auto library = ann->childrenLoadIfNecessary(false)[0];
    EXPECT_EQ(library->path(), "/Users/ann/Library");
    EXPECT_EQ(ann->rawState(), 0);
    EXPECT_EQ(library->rawState(), 2);
    EXPECT_NE(tree.generatePathNodeTree(), root);
}

// "/a" repeated: a path of 2 * `components` bytes.
std::string pathOfComponents(size_t components) {
    std::string path;
    path.reserve(2 * components);
    for (size_t i = 0; i < components; ++i) path += "/a";
    return path;
}

// A nodes row longer than any path the kernel takes (a member of group tavi can write
// state.db) is skipped with a log line as it is read; the longest acceptable one is kept, and
// the tree it makes is written and shown.
TEST_F(BackupFilesystemTest, PathsLongerThanTheSystemsLimitAreRefused) {
    const std::string longest = pathOfComponents((PATH_MAX - 1) / 2);
    const std::string tooLong = longest + "/b";
    ASSERT_EQ(tooLong.size(), static_cast<size_t>(PATH_MAX));
    const std::string huge = pathOfComponents(200000);
    storeRows({{"/kept", 1}, {huge, 1}, {tooLong, 1}, {longest, 1}});

    StderrCapture log(root_ / "log");
    BackupFilesystem tree;
    ASSERT_TRUE(tree.populateFromDatabase(db_));
    EXPECT_EQ(occurrences(log.text(), "Selection path of 400000 bytes refused"), 1u);
    EXPECT_EQ(occurrences(log.text(), "Selection path of 4096 bytes refused"), 1u);
    EXPECT_EQ(tree.stateOfNodeAtPath("/kept/x"), 1);
    EXPECT_EQ(tree.stateOfNodeAtPath(longest), 1);
    EXPECT_EQ(tree.stateOfNodeAtPath(longest.substr(0, 2)), 0);

    ASSERT_TRUE(tree.writeToDatabase(db_));
    EXPECT_EQ(storedRows(), (Rows{{"/kept", 1}, {longest, 1}}));
    const PathNode::Ptr root = tree.generatePathNodeTree();  // a node does not own its parent
    PathNode::Ptr node = root;
    for (size_t depth = 0; depth < (PATH_MAX - 1) / 2; ++depth) {
        const auto& children = node->childrenLoadIfNecessary(false);
        auto a = std::find_if(children.begin(), children.end(),
                              [](const auto& child) { return child->filename() == "a"; });
        ASSERT_NE(a, children.end()) << depth;
        node = *a;
    }
    EXPECT_EQ(node->path(), longest);
    EXPECT_EQ(node->rawState(), 1);
}

// However deep a tree is built, it is taken apart without recursion.
TEST_F(BackupFilesystemTest, ADeepTreeIsDestroyedOnASmallStack) {
    onSmallStack([] {
        auto root = std::make_unique<BackupFilesystemNode>("/", nullptr);
        BackupFilesystemNode* node = root.get();
        for (int i = 0; i < 200000; ++i) {
            node = node->addChild(std::make_unique<BackupFilesystemNode>("a", node));
        }
        node->addChild(std::make_unique<BackupFilesystemNode>("b", node));
        root.reset();
    });
}

}  // namespace
}  // namespace tavi
