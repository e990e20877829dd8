#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/ChangeGenerations.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

// A commit clears a row's dirty mark only while the row's generation is still the one its record
// copied; each case below is a change made while the file was on its way, which must leave the
// generation different from the copy.
class ChangeGenerationsTest : public ::testing::Test {
  protected:
    ChangeGenerationsTest() {
        writeFile(first_, "");
        writeFile(second_, "");
    }

    TemporaryFolder folder_;
    const std::string first_ = folder_ / "first/cache.db";
    const std::string second_ = folder_ / "second/cache.db";
};

// The updater and the run open the file each in its own way: a stamp through either open must
// reach a copy taken through the other, and through the same one.
TEST_F(ChangeGenerationsTest, TwoOpensOfOneFileBothStampARow) {
    const std::shared_ptr<ChangeGenerations> opens[] = {
        ChangeGenerations::forFile(first_),
        ChangeGenerations::forFile(folder_ / "second/../first/cache.db"),
    };
    constexpr int64_t kRow = 7;
    for (const auto& copier : opens) {
        for (const auto& stamper : opens) {
            copier->stamp(kRow);
            const uint64_t copy = copier->of(kRow);
            stamper->stamp(kRow);
            EXPECT_NE(copier->of(kRow), copy);
            EXPECT_EQ(copier->of(kRow), stamper->of(kRow));
        }
    }
    opens[1]->forget(kRow);
    EXPECT_EQ(opens[0]->of(kRow), 0u) << "the row went clean through the other open";
}

// Two caches give the same row ids: what happens to a row of one must not touch the row of the
// same id in the other.
TEST_F(ChangeGenerationsTest, TwoFilesWithTheSameRowIdKeepTheirOwn) {
    const auto first = ChangeGenerations::forFile(first_);
    const auto second = ChangeGenerations::forFile(second_);
    constexpr int64_t kRow = 5;
    // The first file's row was dirty without a stamp, and changed while on its way; the second
    // file's row of the same id was stamped and then went clean.
    const uint64_t copy = first->of(kRow);
    second->stamp(kRow);
    first->stamp(kRow);
    second->forget(kRow);
    EXPECT_NE(first->of(kRow), copy);
    EXPECT_EQ(first->rows(), std::vector<int64_t>{kRow});
    EXPECT_TRUE(second->rows().empty());

    second->stamp(kRow);
    first->forgetAll();
    EXPECT_NE(second->of(kRow), 0u);
}

// Stamps come from one counter of the process: a table made anew for the file, once every open
// let go of the old one, never gives a stamp a record may still hold.
TEST_F(ChangeGenerationsTest, AStampIsNeverGivenTwice) {
    constexpr int64_t kRow = 3;
    auto table = ChangeGenerations::forFile(first_);
    table->stamp(kRow);
    const uint64_t copy = table->of(kRow);
    table.reset();
    table = ChangeGenerations::forFile(first_);
    EXPECT_EQ(table->of(kRow), 0u) << "a table of its own, since nothing held the old one";
    table->stamp(kRow);
    EXPECT_NE(table->of(kRow), copy);
    const auto other = ChangeGenerations::forFile(second_);
    other->stamp(kRow);
    EXPECT_NE(other->of(kRow), table->of(kRow));
}

}  // namespace
}  // namespace tavi
