#include <gtest/gtest.h>

#include <QPersistentModelIndex>
#include <filesystem>
#include <fstream>

#include "config/SelectionBrowserModel.h"
#include "model/PathNode.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> rowNames(const SelectionBrowserModel& model, const QModelIndex& parent) {
    std::vector<std::string> names;
    for (int row = 0; row < model.rowCount(parent); ++row)
        names.push_back(model.data(model.index(row, 0, parent)).toString().toStdString());
    return names;
}

// The window lists a folder once and keeps it; a file made while it is open shows at the next
// refresh (the one that follows a count), in the volume's own column and deeper, as does a
// change of the hidden-files setting.
TEST(SelectionBrowserModelTest, ARefreshListsWhatChangedOnDiskAndKeepsTheOtherRows) {
    TemporaryFolder home;
    fs::create_directory(home / "docs");
    for (const char* name : {"docs/a.txt", "docs/c.txt", "top.txt"}) std::ofstream(home / name);
    auto root = PathNode::nodeAtRelativePathWithParent("/", nullptr);
    root->setHiddenSystemPaths({});  // the temporary folder may lie in one of the system's own
    PathNode::Ptr volume = root->nodeAtRelativePath(home.path());
    ASSERT_TRUE(volume);
    bool showHidden = false;
    SelectionBrowserModel model([&] { return showHidden; });
    model.setVolumes({{"Home", volume.get()}});

    const QModelIndex docs = model.indexForBrowserPath("/Home/docs");
    ASSERT_TRUE(docs.isValid());
    const QModelIndex home0 = docs.parent();
    EXPECT_EQ(rowNames(model, docs), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(rowNames(model, home0), (std::vector<std::string>{"docs", "top.txt"}));
    const QPersistentModelIndex c = model.index(1, 0, docs);

    for (const char* name : {"docs/b.txt", "docs/.hidden", "new.txt"}) std::ofstream(home / name);
    int inserted = 0;
    int removed = 0;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { ++removed; });
    model.refresh();

    EXPECT_EQ(rowNames(model, docs), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(rowNames(model, home0), (std::vector<std::string>{"docs", "new.txt", "top.txt"}));
    EXPECT_EQ(inserted, 2);
    // A row that stayed is the same row, moved down: a column view keeps it selected.
    ASSERT_TRUE(c.isValid());
    EXPECT_EQ(c.row(), 2);
    EXPECT_EQ(model.browserPathForIndex(c), "/Home/docs/c.txt");
    EXPECT_EQ(model.parent(model.index(1, 0, docs)), docs);

    showHidden = true;
    model.refresh();
    EXPECT_EQ(rowNames(model, docs),
              (std::vector<std::string>{".hidden", "a.txt", "b.txt", "c.txt"}));
    showHidden = false;
    model.refresh();
    EXPECT_EQ(rowNames(model, docs), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(c.row(), 2);
}

}  // namespace
}  // namespace tavi
