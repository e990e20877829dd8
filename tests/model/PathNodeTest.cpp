/*
 * Covers PathNode, the tree of file-system nodes behind the backup selection. The state tests
 * build chains of nodes in memory and check how a choice of 1 or 2 is stored against the parent's
 * state and inherited by descendants. The disk fixture lays out a real folder and a hidden-names
 * file, then checks listing order, hiding, lstat attributes, resource-fork sizes, lookup by path
 * and the list of files to back up. The system tests read the real root folder of the machine.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foundation/ResourceFork.h"
#include "model/PathNode.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

// Keeps list order, so comparisons check sorting as well as membership.
std::vector<std::string> names(const PathNode::List& nodes) {
    std::vector<std::string> result;
    for (const auto& node : nodes) result.push_back(node->filename());
    return result;
}

// Creates or truncates the file. The temporary stream writes the contents and closes at the end of
// the statement.
void touch(const std::string& path, const std::string& contents = "") {
    std::ofstream(path) << contents;
}

TEST(PathNodeStateTest, SettingAStateIsNormalisedAgainstTheParent) {
    struct Case {
        int parentState;  // the parent's own state; the grandparent root has none
        int requested;
        int stored;
    };
    // A request that matches what is already in effect is stored as 0, and so is an exclusion with
    // nothing included above. For example, parent 1 with request 1 stores 0, parent 1 with request
    // 2 stores 2, and parent 0 with request 2 stores 0.
    const Case cases[] = {
        {0, 1, 1}, {0, 2, 0}, {0, 0, 0},  // nothing selected above: an exclusion means nothing
        {1, 1, 0}, {1, 2, 2}, {1, 0, 0},  // included above
        {2, 1, 1}, {2, 2, 0}, {2, 0, 0},  // excluded above
    };
    for (const auto& c : cases) {
        auto root = PathNode::nodeAtRelativePathWithParent("/", nullptr);
        auto parent = PathNode::nodeAtRelativePathWithParent("a", root.get());
        // The parent is forced so that a 2 is kept even though the root above it has no choice.
        parent->setState(c.parentState, true);
        auto child = PathNode::nodeAtRelativePathWithParent("b", parent.get());
        child->setState(c.requested);
        EXPECT_EQ(child->rawState(), c.stored) << c.parentState << " then " << c.requested;

        // With true as the second argument the request is stored as given, without normalising.
        child->setState(c.requested, true);
        EXPECT_EQ(child->rawState(), c.requested) << "forced";
    }
}

TEST(PathNodeStateTest, EffectiveStateIsInheritedFromTheNearestChoice) {
    auto root = PathNode::nodeAtRelativePathWithParent("/", nullptr);
    auto a = PathNode::nodeAtRelativePathWithParent("a", root.get());
    auto b = PathNode::nodeAtRelativePathWithParent("b", a.get());
    auto c = PathNode::nodeAtRelativePathWithParent("c", b.get());
    auto d = PathNode::nodeAtRelativePathWithParent("d", c.get());
    // With no choice anywhere on the chain, the effective state is 0.
    EXPECT_EQ(d->state(), 0);

    a->setState(1);
    c->setState(2);
    // b has no choice of its own and takes a's 1, d takes c's 2, and the root stays 0.
    const std::pair<PathNode*, int> expected[] = {
        {root.get(), 0}, {a.get(), 1}, {b.get(), 1}, {c.get(), 2}, {d.get(), 2}};
    for (const auto& [node, state] : expected) EXPECT_EQ(node->state(), state) << node->path();
    EXPECT_EQ(d->path(), "/a/b/c/d");
    // An inherited state is marked with a trailing '*'. c chose 2 itself, so its description ends
    // in '2'.
    EXPECT_NE(d->debugDescription().find(": /a/b/c/d; state: 2*"), std::string::npos);
    EXPECT_NE(c->debugDescription().find("; state: 2"), std::string::npos);
    EXPECT_EQ(c->debugDescription().back(), '2');
}

TEST(PathNodeStateTest, SettingAFolderDropsEveryChoiceBelowIt) {
    auto root = PathNode::nodeAtRelativePathWithParent("/", nullptr);
    auto a = PathNode::nodeAtRelativePathWithParent("a", root.get());
    auto b = PathNode::nodeAtRelativePathWithParent("b", a.get());
    auto c = PathNode::nodeAtRelativePathWithParent("c", b.get());
    c->setState(1);
    // An inclusion deep down is reported by every ancestor up to the root.
    EXPECT_TRUE(a->hasIncludedChild());
    EXPECT_TRUE(root->hasIncludedChild());

    // Choosing for a folder clears every choice below it, so c's inclusion is gone and a no longer
    // reports an included child.
    a->setState(2);
    EXPECT_EQ(c->rawState(), 0);
    EXPECT_FALSE(a->hasIncludedChild());
    // Under nothing selected the exclusion itself is dropped too.
    EXPECT_EQ(a->rawState(), 0);
}

class PathNodeDiskTest : public ::testing::Test {
  protected:
    // The tree has names that differ only in case (A, a), a dot file, a listed hidden name at two
    // levels, nested folders and a symbolic link to a folder. Only a holds bytes, five of them.
    void SetUp() override {
        base_ = root_.path() + "/tree";
        fs::create_directories(base_ + "/dir/sub");
        touch(base_ + "/b");
        touch(base_ + "/A");
        touch(base_ + "/a", "12345");
        touch(base_ + "/.profile");
        touch(base_ + "/Secret");
        touch(base_ + "/dir/inner.txt");
        touch(base_ + "/dir/Secret");
        touch(base_ + "/dir/sub/deep.txt");
        fs::create_directory_symlink(base_ + "/dir", base_ + "/link");
        touch(root_.path() + "/hidden-names", "Secret\nOther\n");
        // The hidden-names file is process-wide, so TearDown sets it back to /.hidden for the
        // tests that follow.
        PathNode::setHiddenNamesFile(root_.path() + "/hidden-names");
    }
    void TearDown() override { PathNode::setHiddenNamesFile("/.hidden"); }

    // The root is made from the absolute base path, and lookups below it begin with its name,
    // "tree".
    PathNode::Ptr treeRoot() { return PathNode::nodeAtRelativePathWithParent(base_, nullptr); }

    ScopedTaviRoot root_;
    std::string base_;
};

TEST_F(PathNodeDiskTest, ListsSortedAndHidesWhatTheRulesHide) {
    auto root = treeRoot();
    // The call with false gives an empty list here, before children() has read the folder.
    EXPECT_TRUE(root->childrenLoadIfNecessary(false).empty());
    // Sorted without regard to case, so Secret comes after link, with A ahead of a where the two
    // tie.
    EXPECT_EQ(names(root->children()),
              (std::vector<std::string>{".profile", "A", "a", "b", "dir", "link", "Secret"}));
    // nonHiddenChildren drops the dot file and the name in the hidden-names list.
    EXPECT_EQ(names(root->nonHiddenChildren()),
              (std::vector<std::string>{"A", "a", "b", "dir", "link"}));

    // The hidden-names list applies in every folder, not only at the top.
    auto dir = root->nodeAtRelativePath("tree/dir");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(names(dir->nonHiddenChildren()), (std::vector<std::string>{"inner.txt", "sub"}));
}

TEST_F(PathNodeDiskTest, AttributesComeFromLstat) {
    auto root = treeRoot();
    auto file = root->nodeAtRelativePath("tree/a");
    auto dir = root->nodeAtRelativePath("tree/dir");
    auto link = root->nodeAtRelativePath("tree/link");
    ASSERT_TRUE(file && dir && link);

    EXPECT_EQ(file->size(), 5u);
    EXPECT_TRUE(file->isLeaf());
    EXPECT_FALSE(file->isDirectory());
    EXPECT_TRUE(dir->isDirectory());
    EXPECT_FALSE(dir->isLeaf());
    // A folder reports -1 for its fork, the value that also means no fork.
    EXPECT_EQ(dir->forkSize(), -1);
    // A link to a folder is described, not followed.
    EXPECT_TRUE(link->isSymLink());
    EXPECT_FALSE(link->isDirectory());
    EXPECT_TRUE(link->isLeaf());
    EXPECT_FALSE(link->hasResourceFork());

    // A node can name a path that is not there; it then reports no existence, no folder and size
    // 0.
    auto gone = PathNode::nodeAtRelativePathWithParent("missing", root.get());
    EXPECT_FALSE(gone->exists());
    EXPECT_FALSE(gone->isDirectory());
    EXPECT_EQ(gone->size(), 0u);
}

TEST_F(PathNodeDiskTest, ResourceForkSizeComesFromTheExtendedAttribute) {
    const std::string withFork = base_ + "/b";
    // Setting an empty attribute tests whether this file system keeps user extended attributes; if
    // it fails, the test is skipped.
    if (setxattr(withFork.c_str(), kResourceForkAttribute, "", 0, 0) != 0) {
        GTEST_SKIP() << "no user extended attributes here";
    }
    auto root = treeRoot();
    auto emptyFork = root->nodeAtRelativePath("tree/b");
    // An empty attribute still counts as a fork: its size is 0, unlike the -1 for none.
    EXPECT_EQ(emptyFork->forkSize(), 0);
    EXPECT_TRUE(emptyFork->hasResourceFork());

    const std::string bytes(1000, 'r');
    ASSERT_EQ(setxattr((base_ + "/a").c_str(), kResourceForkAttribute, bytes.data(),
                       bytes.size(), 0),
              0);
    // The static call reads the attribute's length from the path itself, here 1000 bytes.
    EXPECT_EQ(PathNode::resourceForkSizeAtPath(base_ + "/a"), 1000);

    auto noFork = root->nodeAtRelativePath("tree/A");
    EXPECT_EQ(noFork->forkSize(), -1);
    EXPECT_FALSE(noFork->hasResourceFork());
}

TEST_F(PathNodeDiskTest, ListingKeepsChildrenMadeEarlierWithTheirState) {
    auto root = treeRoot();
    // Nodes made by hand before the first listing must be reused by children(), so their choices
    // survive it.
    root->setState(1);
    auto dir = PathNode::nodeAtRelativePathWithParent("dir", root.get());
    dir->setState(2);
    auto sub = PathNode::nodeAtRelativePathWithParent("sub", dir.get());

    const auto& children = root->children();
    EXPECT_EQ(names(children),
              (std::vector<std::string>{".profile", "A", "a", "b", "dir", "link", "Secret"}));
    auto listedDir = std::find_if(children.begin(), children.end(),
                                  [](const auto& child) { return child->filename() == "dir"; });
    EXPECT_EQ(listedDir->get(), dir.get());
    EXPECT_EQ(dir->rawState(), 2);
    // children() does not filter, so Secret appears here although nonHiddenChildren would drop it.
    EXPECT_EQ(names(dir->children()), (std::vector<std::string>{"inner.txt", "Secret", "sub"}));
    EXPECT_EQ(dir->nodeAtRelativePath("dir/sub").get(), sub.get());
}

TEST_F(PathNodeDiskTest, FilenamesToBackupFollowsTheSelection) {
    auto root = treeRoot();
    // With the root included and sub excluded, only deep.txt drops out. Dot files and hidden names
    // are still backed up, and the link is listed as itself rather than followed.
    root->setState(1);
    root->nodeAtRelativePath("tree/dir/sub")->setState(2);

    auto paths = root->filenamesToBackup();
    // Sorted here, so no order of the result is assumed.
    std::sort(paths.begin(), paths.end());
    const std::vector<std::string> expected = {
        base_ + "/.profile", base_ + "/A",          base_ + "/Secret",        base_ + "/a",
        base_ + "/b",        base_ + "/dir/Secret", base_ + "/dir/inner.txt", base_ + "/link",
    };
    EXPECT_EQ(paths, expected);

    // Nothing selected: nothing listed, nothing found.
    EXPECT_TRUE(treeRoot()->filenamesToBackup().empty());
}

TEST_F(PathNodeDiskTest, FindsDescendantsByPathStartingWithItsOwnName) {
    auto root = treeRoot();
    auto found = root->nodeAtRelativePath("tree/dir/sub");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->path(), base_ + "/dir/sub");
    // A path must start with the node's own name; one that starts below it finds nothing.
    EXPECT_EQ(root->nodeAtRelativePath("dir/sub"), nullptr);
    EXPECT_EQ(root->nodeAtRelativePath("tree/nothing"), nullptr);

    // The file-system root's name is "/", so it takes absolute paths.
    auto fsRoot = PathNode::nodeAtRelativePathWithParent("/", nullptr);
    // The root's first component is "/" itself, so it takes absolute paths and a relative "usr"
    // finds nothing.
    auto usr = fsRoot->nodeAtRelativePath("/usr");
    ASSERT_NE(usr, nullptr);
    EXPECT_EQ(usr->path(), "/usr");
    EXPECT_EQ(usr->components(), (std::vector<std::string>{"/", "usr"}));
    EXPECT_EQ(fsRoot->nodeAtRelativePath("usr"), nullptr);
}

TEST(PathNodeSystemTest, ListingTheRootLeavesOutTheSystemFolders) {
    auto root = PathNode::nodeAtRelativePathWithParent("/", nullptr);
    const auto listed = names(root->children());
    // The system folders and the "." and ".." entries must be absent, while an ordinary folder
    // such as usr appears once.
    for (const char* hidden : {"dev", "proc", "sys", "run", "etc", "tmp", "var", ".", ".."}) {
        EXPECT_EQ(std::count(listed.begin(), listed.end(), hidden), 0) << hidden;
    }
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "usr"), 1);
}

TEST(PathNodeSystemTest, HiddenSystemPaths) {
    struct Case {
        const char* path;
        bool hidden;
    };
    // Only exact top-level system names are hidden, plus "." and ".." at any depth. /home/dev and
    // /proc/x are ordinary paths.
    const Case cases[] = {
        {"/dev", true},       {"/proc", true},    {"/private", true},  {"/.vol", true},
        {"/home/.", true},    {"/home/..", true}, {"/Volumes", false}, {"/home", false},
        {"/home/dev", false}, {"/proc/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PathNode::isHiddenSystemPath(c.path), c.hidden) << c.path;
}

}  // namespace
}  // namespace tavi
