#include "widgets/WholeColumnView.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QScrollBar>
#include <QStandardItemModel>
#include <algorithm>

namespace tavi {
namespace {

// Folders six deep, each with two sub-folders and a file: "a0" holds "a1" and "b1", and so on.
void addFolders(QStandardItem* parent, int depth) {
    if (depth == 6) return;
    for (const char* letter : {"a", "b"}) {
        auto* folder = new QStandardItem(QString("%1%2").arg(letter).arg(depth));
        addFolders(folder, depth + 1);
        parent->appendRow(folder);
    }
    parent->appendRow(new QStandardItem(QString("file%1").arg(depth)));
}

// The columns in sight, left to right, in the viewport's coordinates.
std::vector<QRect> columnsInSight(const QColumnView& view) {
    std::vector<QRect> columns;
    for (QWidget* column : view.viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!column->isHidden() && column->geometry().intersects(view.viewport()->rect()))
            columns.push_back(column->geometry());
    }
    std::sort(columns.begin(), columns.end(),
              [](const QRect& a, const QRect& b) { return a.x() < b.x(); });
    return columns;
}

// Each column a third of the viewport, the leftmost one in sight at its left edge, the
// rightmost one ending inside it, the current row in sight.
void expectWholeColumns(const QColumnView& view) {
    const int room = view.viewport()->width();
    EXPECT_TRUE(view.viewport()->rect().contains(view.visualRect(view.currentIndex())));
    for (const int width : view.columnWidths()) EXPECT_EQ(width, room / 3);
    const std::vector<QRect> columns = columnsInSight(view);
    ASSERT_FALSE(columns.empty());
    EXPECT_EQ(columns.front().x(), 0);
    EXPECT_LE(columns.back().x() + columns.back().width(), room);
}

// Down a path six deep, one column at a time, back up to the second folder, down to the end
// in one step, then the window resized while deep: the columns stay whole in sight at every step, whatever the remainder of
// the viewport's width divided by three. (Qt's scroll animation ends after the row is set: the
// state is checked before any of it could run.)
TEST(WholeColumnViewTest, TheLeftmostColumnInSightStartsAtTheLeftEdge) {
    QStandardItemModel model;
    addFolders(model.invisibleRootItem(), 0);
    for (const int width : {760, 761, 1001}) {
        WholeColumnView view;
        view.setModel(&model);
        view.resize(width, 400);
        view.show();
        SCOPED_TRACE(view.viewport()->width());
        QModelIndex index;
        std::vector<QModelIndex> path;
        for (int depth = 0; depth < 6; ++depth) {
            index = model.index(depth % 2, 0, index);
            path.push_back(index);
            view.setCurrentIndex(index);
            QCoreApplication::processEvents();
            SCOPED_TRACE(index.data().toString().toStdString());
            expectWholeColumns(view);
        }
        view.setCurrentIndex(path[1]);
        QCoreApplication::processEvents();
        expectWholeColumns(view);
        view.setCurrentIndex(path[5]);
        QCoreApplication::processEvents();
        expectWholeColumns(view);
        view.resize(width + 200, 400);
        QCoreApplication::processEvents();
        expectWholeColumns(view);
    }
}

}  // namespace
}  // namespace tavi
