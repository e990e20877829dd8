/*
 * Tests the set table's progress-column delegate by painting one cell into a small image and
 * measuring the non-background pixels. The fixture holds two filesystem backup sets, only the
 * first churning, behind a BackupSetTableModel shown in a QTableView. The cell reads kChurningRole
 * to decide whether to draw. The second test follows the animation: drawing a churning row starts
 * turning, turn() advances the step, and a turn with no churning row drawn since the previous turn
 * stops it.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QTableView>

#include "config/BackupSetTableModel.h"
#include "config/RefreshProgressCell.h"
#include "model/FilesystemBackupSet.h"

namespace tavi {
namespace {

// The set table's progress column: a set being counted gets a turning spinner in place of text.
class RefreshProgressCellTest : public testing::Test {
  protected:
    // The model member is built before this body runs, while sets is still empty, so reload()
    // comes after the vector is filled.
    RefreshProgressCellTest() {
        sets = {std::make_shared<FilesystemBackupSet>(-1, "Counting",
                                                      std::vector<std::string>{"/a"}, true),
                std::make_shared<FilesystemBackupSet>(-1, "Idle", std::vector<std::string>{"/b"},
                                                      true)};
        sets[0]->setChurning(true);
        model.reload();
        view.setModel(&model);
    }

    QModelIndex progressOf(int row) {
        return model.index(row, BackupSetTableModel::kRefreshColumn);
    }

    // The cell drawn alone on the table's base colour.
    QImage draw(int row) {
        // The 40x24 size is what the expected spinner box at (12, 4) in the first test is measured
        // against.
        QImage image(40, 24, QImage::Format_ARGB32);
        // Filling with the view's Base colour first means any pixel the cell paints in another
        // colour counts as ink.
        image.fill(view.palette().color(QPalette::Base));
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.palette = view.palette();
        option.widget = &view;
        QPainter painter(&image);
        cell.paint(&painter, option, progressOf(row));
        return image;
    }

    // The drawn pixels' bounds; empty when nothing was drawn.
    QRect inked(const QImage& image) {
        const QRgb base = view.palette().color(QPalette::Base).rgba();
        QRect bounds;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Uniting with a 1x1 rect grows the bounds pixel by pixel. While nothing differs,
                // bounds stays a null, empty QRect.
                if (image.pixel(x, y) != base) bounds |= QRect(x, y, 1, 1);
            }
        }
        return bounds;
    }

    std::vector<std::shared_ptr<BackupSet>> sets;
    BackupSetTableModel model{sets, {}};
    QTableView view;
    // The cell is told which role marks a row as being counted; the view is passed as its second
    // argument.
    RefreshProgressCell cell{BackupSetTableModel::kChurningRole, &view};
};

TEST_F(RefreshProgressCellTest, OnlyASetBeingCountedShowsASpinnerAndNoRowShowsText) {
    ASSERT_EQ(model.setAtRow(0)->name(), "Counting");
    for (int row : {0, 1}) {
        // No row has display text, churning or not; the churning role is true only for row 0.
        EXPECT_FALSE(progressOf(row).data(Qt::DisplayRole).isValid()) << row;
        EXPECT_EQ(progressOf(row).data(BackupSetTableModel::kChurningRole).toBool(), row == 0);
    }

    const QRect spinner = inked(draw(0));
    ASSERT_FALSE(spinner.isEmpty());
    // Small, and in the middle of the cell.
    EXPECT_TRUE(
        QRect(12, 4, RefreshProgressCell::kSide, RefreshProgressCell::kSide).contains(spinner))
        << spinner.x() << "," << spinner.y() << " " << spinner.width() << "x" << spinner.height();
    EXPECT_TRUE(inked(draw(1)).isEmpty());

    // No reload() follows, yet the role turns false at once, so the model reads the set's flag
    // each time it is asked.
    sets[0]->setChurning(false);
    EXPECT_FALSE(progressOf(0).data(BackupSetTableModel::kChurningRole).toBool());
    EXPECT_TRUE(inked(draw(0)).isEmpty());
}

TEST_F(RefreshProgressCellTest, SpinnerTurnsWhileDrawnAndStopsAfterATurnWithoutOne) {
    EXPECT_FALSE(cell.isTurning());
    // Drawing the idle row does not start the animation.
    draw(1);
    EXPECT_FALSE(cell.isTurning());

    const QImage first = draw(0);
    EXPECT_TRUE(cell.isTurning());
    // The first turn moves the step from 0 to 1, and the redrawn spinner differs from the first
    // image.
    cell.turn();
    EXPECT_EQ(cell.step(), 1);
    EXPECT_NE(draw(0), first);
    // Row 0 was drawn after the previous turn, so this second turn keeps turning and takes the
    // step to 2.
    cell.turn();
    EXPECT_TRUE(cell.isTurning());

    // The set was counted: the next drawing has no spinner, and the turn after it stops.
    sets[0]->setChurning(false);
    draw(0);
    // This turn follows a drawing with no spinner, so it stops the animation and leaves the step
    // at 2.
    cell.turn();
    EXPECT_FALSE(cell.isTurning());
    EXPECT_EQ(cell.step(), 2);
}

}  // namespace
}  // namespace tavi
