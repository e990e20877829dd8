/*
 * Tests the bookkeeping in ChurnStats: files are counted per source (tree or sets) and once more
 * in a union that is read as source 0. Repeated holds from the same source are reference counted,
 * and the size recorded first is used for every later add. The last test covers the per-source
 * counter in ChurnFoundFile, which stops at its maximum.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "model/ChurnStats.h"

namespace tavi {
namespace {

// Defaulted equality lets EXPECT_EQ compare count and size together.
struct Totals {
    int64_t count;
    int64_t size;
    bool operator==(const Totals&) const = default;
};

Totals totals(const ChurnStats& stats, int source) {
    Totals t{};
    stats.copyCount(t.count, t.size, source);
    return t;
}

TEST(ChurnStatsTest, TreeAndSetCountOncePerSourceAndOnceInUnion) {
    ChurnStats stats;
    // Each first add from a source reports true, even when another source already holds the path.
    EXPECT_TRUE(stats.addFile("/a/x", 100, ChurnStats::kSourceTree));
    EXPECT_TRUE(stats.addFile("/a/x", 100, ChurnStats::kSourceSets));
    EXPECT_TRUE(stats.addFile("/a/y", 7, ChurnStats::kSourceSets));
    // The expected totals show source 1 reading the tree, source 2 the sets, and 0 the union.
    EXPECT_EQ(totals(stats, 0), (Totals{2, 107}));
    EXPECT_EQ(totals(stats, 1), (Totals{1, 100}));
    EXPECT_EQ(totals(stats, 2), (Totals{2, 107}));

    // Dropping the tree's hold leaves the union unchanged, because the sets source still holds
    // /a/x.
    EXPECT_TRUE(stats.removeFile("/a/x", ChurnStats::kSourceTree));
    EXPECT_EQ(totals(stats, 0), (Totals{2, 107}));
    EXPECT_EQ(totals(stats, 1), (Totals{0, 0}));
    EXPECT_EQ(totals(stats, 2), (Totals{2, 107}));
}

TEST(ChurnStatsTest, SameSourceHoldsAreReferenceCounted) {
    ChurnStats stats;
    EXPECT_TRUE(stats.addFile("/s/f", 10, ChurnStats::kSourceSets));
    // A second add from the same source returns false and only raises the count of holds, not the
    // totals.
    EXPECT_FALSE(stats.addFile("/s/f", 10, ChurnStats::kSourceSets));
    EXPECT_EQ(totals(stats, 2), (Totals{1, 10}));

    EXPECT_TRUE(stats.removeFile("/s/f", ChurnStats::kSourceSets));
    // After one of the two holds is dropped the file is still counted; only the last removal
    // clears it and its key.
    EXPECT_EQ(totals(stats, 2), (Totals{1, 10}));
    EXPECT_EQ(totals(stats, 0), (Totals{1, 10}));
    EXPECT_TRUE(stats.removeFile("/s/f", ChurnStats::kSourceSets));
    EXPECT_EQ(totals(stats, 2), (Totals{0, 0}));
    EXPECT_EQ(totals(stats, 0), (Totals{0, 0}));
    EXPECT_TRUE(stats.allFoundKeys().empty());
}

TEST(ChurnStatsTest, RemovingWhatIsNotHeldChangesNothing) {
    ChurnStats stats;
    EXPECT_FALSE(stats.removeFile("/never", ChurnStats::kSourceTree));
    stats.addFile("/t", 5, ChurnStats::kSourceTree);
    EXPECT_FALSE(stats.removeFile("/t", ChurnStats::kSourceSets));
    // Source 0 is the union and cannot be added to directly; the call is refused and changes
    // nothing.
    EXPECT_FALSE(stats.addFile("/t", 5, 0));
    EXPECT_EQ(totals(stats, 0), (Totals{1, 5}));
    EXPECT_EQ(totals(stats, 1), (Totals{1, 5}));
    EXPECT_EQ(totals(stats, 2), (Totals{0, 0}));
}

TEST(ChurnStatsTest, OtherSourceUsesTheRecordedSizeSoRemovalsBalance) {
    ChurnStats stats;
    stats.addFile("/f", 100, ChurnStats::kSourceTree);
    stats.addFile("/f", 250, ChurnStats::kSourceSets);  // grew in between
    // The union keeps the size recorded first (100), not the 250 passed later.
    EXPECT_EQ(totals(stats, 2), (Totals{1, 100}));
    stats.removeFile("/f", ChurnStats::kSourceSets);
    stats.removeFile("/f", ChurnStats::kSourceTree);
    // Because every removal subtracts the recorded size, all three totals return to zero.
    for (int source : {0, 1, 2}) EXPECT_EQ(totals(stats, source), (Totals{0, 0}));
}

TEST(ChurnStatsTest, UnknownSourcesReadTheUnion) {
    ChurnStats stats;
    stats.addFile("/u", 3, ChurnStats::kSourceTree);
    EXPECT_EQ(ChurnStats::indexForSource(0), 0);
    // Any source value other than the known ones maps to index 0, the union.
    EXPECT_EQ(ChurnStats::indexForSource(3), 0);
    EXPECT_EQ(ChurnStats::indexForSource(-1), 0);
    EXPECT_EQ(totals(stats, 3), totals(stats, 0));
}

TEST(ChurnStatsTest, ResetForgetsEverything) {
    ChurnStats stats;
    stats.addFile("/r", 9, ChurnStats::kSourceTree);
    stats.reset();
    for (int source : {0, 1, 2}) EXPECT_EQ(totals(stats, source), (Totals{0, 0}));
    // After a reset the same path counts as new again.
    EXPECT_TRUE(stats.addFile("/r", 9, ChurnStats::kSourceTree));
    EXPECT_EQ(totals(stats, 0), (Totals{1, 9}));
}

TEST(ChurnStatsTest, CounterSaturatesInsteadOfWrapping) {
    ChurnFoundFile file(1);
    EXPECT_TRUE(file.addToSource(1));
    // The first add returns true and the next 65534 return false, which brings the counter to
    // 65535.
    for (int i = 1; i < 65535; ++i) EXPECT_FALSE(file.addToSource(1));
    EXPECT_FALSE(file.addToSource(1));  // at the maximum: refused, still held
    EXPECT_TRUE(file.belongsToSource(1));
    EXPECT_FALSE(file.belongsToSource(2));
    EXPECT_FALSE(file.removeFromSource(2));
    // Once saturated, the counter refuses removals too, so the file stays held by source 1.
    EXPECT_FALSE(file.removeFromSource(1));
    EXPECT_TRUE(file.belongsToSource(1));
}

}  // namespace
}  // namespace tavi
