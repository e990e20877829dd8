/*
 * Checks RestorePathNode, a tree built from a manifest imported into a temporary SQLite file and
 * viewed as of one backup time. The tests cover which children a folder shows and in what order
 * and kind, how names that cannot be file names are dropped, and the restore records and resource
 * forks a selection produces. Each test builds a root with rootNode for an epoch, finds nodes by
 * path through the fixture helper, and compares them with the known contents of the test data.
 * Some tests change the database tables directly before building the root.
 */
#include <gtest/gtest.h>

#include "desktop/DesktopTestSupport.h"
#include "model/RestoreRequestFiles.h"
#include "restore/engine/RestorePathNode.h"
#include "restore/RestoreTestSupport.h"

namespace tavi {
namespace {

class RestorePathNodeTest : public testing::Test {
  protected:
    void SetUp() override {
        // Each test opens its manifest afresh in its own temporary folder, so changes a test makes
        // to the tables never reach the next test.
        manifest_ = browseManifest(folder_ / "manifest.db");
        // A fatal failure in SetUp keeps the test body from running with a null manifest.
        ASSERT_NE(manifest_, nullptr);
    }

    RestorePathNode* node(RestorePathNode::Ptr& root, const std::string& path) {
        // A path that is not in the tree gives a null node, and the cast keeps it null; the epoch
        // test relies on this to check that a folder is absent.
        PathNode::Ptr found = root->nodeAtRelativePath(path);
        return static_cast<RestorePathNode*>(found.get());
    }

    // "name/" for a folder, "name@" for a link, else "name size"; in the children's order.
    static std::vector<std::string> described(const PathNode::List& nodes) {
        std::vector<std::string> texts;
        for (const PathNode::Ptr& child : nodes) {
            if (child->isDirectory()) {
                texts.push_back(child->filename() + "/");
            } else if (child->isSymLink()) {
                texts.push_back(child->filename() + "@");
            } else {
                // Files carry their size so that the cases can tell versions apart: notes.txt is
                // 10 at the first two backups and 30 at the third.
                texts.push_back(child->filename() + " " + std::to_string(child->size()));
            }
        }
        return texts;
    }

    TemporaryFolder folder_;
    std::unique_ptr<SQLiteManifest> manifest_;
};

TEST_F(RestorePathNodeTest, AFolderListsWhatTheManifestHeldAtTheEpoch) {
    struct Case {
        int64_t epoch;
        std::vector<std::string> children;
    };
    // gone.txt exists only at the first backup, docs appears from the second backup on, and
    // notes.txt grows from 10 to 30 at the third. The latest view keeps the deleted gone.txt and
    // also shows docs. One second before the first backup, the folder does not exist at all.
    const Case cases[] = {
        // The latest content of everything, the deleted file included.
        {kEpochLatest,
         {"bad/", "docs/", "gone.txt 5", "link@", "notes.txt 30", "photo.jpg 100", "Viewer.app/"}},
        {kFirstBackup,
         {"bad/", "gone.txt 5", "link@", "notes.txt 10", "photo.jpg 100", "Viewer.app/"}},
        {kSecondBackup, {"bad/", "docs/", "link@", "notes.txt 10", "photo.jpg 100", "Viewer.app/"}},
        {kThirdBackup, {"bad/", "docs/", "link@", "notes.txt 30", "photo.jpg 100", "Viewer.app/"}},
        {kFirstBackup - 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.epoch);
        RestorePathNode::Ptr root = RestorePathNode::rootNode(*manifest_, c.epoch);
        RestorePathNode* home = node(root, "/home/ann");
        // An empty expected list stands for "no such folder", not for an empty folder.
        if (c.children.empty()) {
            EXPECT_EQ(home, nullptr);
            continue;
        }
        ASSERT_NE(home, nullptr);
        EXPECT_EQ(described(home->children()), c.children);
        // The node reports the epoch its root was built with.
        EXPECT_EQ(home->epoch(), c.epoch);
    }
}

TEST_F(RestorePathNodeTest, AListingGivesTheFoldersFirstAndNeverTouchesTheDisk) {
    RestorePathNode::Ptr root = RestorePathNode::rootNode(*manifest_, kEpochLatest);
    // This folder exists on no disk; the answer comes from the manifest alone.
    PathNode::List listed = node(root, "/home")->nodesAtPath("/home/ann");
    // The seven entries are three folders (bad, docs and Viewer.app) followed by four non-folders,
    // so the first non-folder sits at index 3.
    ASSERT_EQ(listed.size(), 7u);
    auto firstFile = std::find_if(listed.begin(), listed.end(),
                                  [](const PathNode::Ptr& n) { return !n->isDirectory(); });
    EXPECT_EQ(firstFile - listed.begin(), 3);
    EXPECT_TRUE(std::all_of(firstFile, listed.end(),
                            [](const PathNode::Ptr& n) { return !n->isDirectory(); }));

    RestorePathNode* app = node(root, "/home/ann/Viewer.app");
    ASSERT_NE(app, nullptr);
    // Viewer.app is a directory, yet it reports itself as a bundle and as a leaf, while the
    // ordinary folder docs is not a leaf.
    EXPECT_TRUE(app->isBundle());
    EXPECT_TRUE(app->isLeaf());
    EXPECT_FALSE(node(root, "/home/ann/docs")->isLeaf());
    EXPECT_TRUE(node(root, "/home/ann/link")->isSymLink());
    EXPECT_FALSE(node(root, "/home/ann/photo.jpg")->isSymLink());
}

TEST_F(RestorePathNodeTest, NamesThatCannotBeAFileNameAreSkippedAndLogged) {
    // Names planted with a NUL byte, after which the kernel would read no more: a file "..\0x"
    // and a folder "..\0y" would be "..". The folder queries' SUBSTR ends them at the NUL, so
    // they are listed as ".." and skipped with it; no node ever holds a NUL.
    for (const char* tail : {"x", "y/file"}) {
        // Each planted path gets a files row and a patches row tied to it through
        // last_insert_rowid(), so the path is visible at the latest epoch.
        manifest_->db().executeUpdate(
            "INSERT INTO files (filename) VALUES (?1)",
            {SQLiteValue("/home/ann/bad/.." + std::string(1, '\0') + tail)});
        manifest_->db().executeUpdate(
            "INSERT INTO patches VALUES (last_insert_rowid(), 1700000000, 0, 0, 4, -1, "
            "zeroblob(20), 4, 0)");
    }
    RestorePathNode::Ptr root = RestorePathNode::rootNode(*manifest_, kEpochLatest);
    std::vector<std::string> children;
    const std::string log = logOf(QVRLogLevelWarning, folder_ / "log", [&] {
        children = described(node(root, "/home/ann/bad")->children());
    });
    // Only ok.txt is left; the planted entries are dropped, and the log shows that an entry read
    // as "." is dropped as well.
    EXPECT_EQ(children, (std::vector<std::string>{"ok.txt 4"}));
    for (const char* name : {"\"..\"", "\".\""}) {
        EXPECT_NE(log.find(std::string("Skipping the manifest entry ") + name), std::string::npos)
            << name << "\n"
            << log;
    }
}

TEST_F(RestorePathNodeTest, RecordsPlaceTheSelectionDirectlyInTheDestination) {
    RestorePathNode::Ptr root = RestorePathNode::rootNode(*manifest_, kEpochLatest);
    RestoreRequest records;
    for (const char* path :
         {"/home/ann/notes.txt", "/home/ann/gone.txt", "/home/ann/link", "/home/ann/docs"}) {
        // Each node adds its records keyed by source path, with destinations under "/dest/". A
        // folder adds one record per file beneath it, at any depth, and keeps its own name in the
        // destination path.
        node(root, path)->addFileInfosToDictionary(records, "/dest/", true);
    }
    // "All Files" asks for each file's newest content by its backup time; a file inside a
    // selected folder gets no record of its resource fork.
    const RestoreRequest expected = {
        {"/home/ann/notes.txt",
         {"/home/ann/notes.txt", kThirdBackup, "/dest/notes.txt", 30, kRestoreFileTypeRegular}},
        {"/home/ann/gone.txt",
         {"/home/ann/gone.txt", kFirstBackup, "/dest/gone.txt", 5, kRestoreFileTypeRegular}},
        {"/home/ann/link",
         {"/home/ann/link", kFirstBackup, "/dest/link", 12, kRestoreFileTypeSymbolicLink}},
        {"/home/ann/docs/a.txt",
         {"/home/ann/docs/a.txt", kSecondBackup, "/dest/docs/a.txt", 7, kRestoreFileTypeRegular}},
        {"/home/ann/docs/deep/b.txt",
         {"/home/ann/docs/deep/b.txt", kSecondBackup, "/dest/docs/deep/b.txt", 8,
          kRestoreFileTypeRegular}},
    };
    // gone.txt and the link come from the first backup and the docs files from the second, each at
    // the time its newest content was backed up.
    EXPECT_EQ(records, expected);

    RestoreRequest none;
    // With the last argument false, a folder adds no records at all.
    node(root, "/home/ann/docs")->addFileInfosToDictionary(none, "/dest/", false);
    EXPECT_TRUE(none.empty());
}

TEST_F(RestorePathNodeTest, ASelectedFileBringsItsResourceForkAlong) {
    RestorePathNode::Ptr root = RestorePathNode::rootNode(*manifest_, kThirdBackup);
    // photo.jpg's fork was backed up at the first backup and is still found from a root at the
    // third. Both the source and the destination gain the "/..namedfork/rsrc" suffix.
    EXPECT_EQ(node(root, "/home/ann/photo.jpg")->resourceForkInfo("/dest/"),
              (RestoreFile{"/home/ann/photo.jpg/..namedfork/rsrc", kFirstBackup,
                           "/dest/photo.jpg/..namedfork/rsrc", 30, kRestoreFileTypeRegular}));
    // A file without a fork gives no fork record, and neither does a folder.
    EXPECT_EQ(node(root, "/home/ann/notes.txt")->resourceForkInfo("/dest/"), std::nullopt);
    EXPECT_EQ(node(root, "/home/ann/docs")->resourceForkInfo("/dest/"), std::nullopt);

    // As of a backup time a record asks for that time, whatever the file's own.
    RestoreRequest records;
    node(root, "/home/ann/notes.txt")->addFileInfosToDictionary(records, "/dest/", true);
    EXPECT_EQ(records.at("/home/ann/notes.txt").epoch, kThirdBackup);
    RestorePathNode::Ptr second = RestorePathNode::rootNode(*manifest_, kSecondBackup);
    records.clear();
    node(second, "/home/ann/notes.txt")->addFileInfosToDictionary(records, "/dest/", true);
    // From the second backup's root, the record asks for that time and takes that version's size,
    // 10 rather than 30.
    EXPECT_EQ(records.at("/home/ann/notes.txt").epoch, kSecondBackup);
    EXPECT_EQ(records.at("/home/ann/notes.txt").filesize, 10);
}

}  // namespace
}  // namespace tavi
