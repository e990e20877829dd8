#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "restore/RestoreTestSupport.h"
#include "restore/SelectionStatistics.h"
#include "support/Eventually.h"

namespace tavi {
namespace {

using Item = SelectionStatistics::Item;

// What the thread shows, in order ("~" marks a passing state); a test may hold the thread at
// "Calculating Size" until it lets go.
class Shown {
  public:
    void show(const std::string& text, bool passing) {
        std::unique_lock lock(mutex_);
        texts_.push_back(passing ? "~" + text : text);
        changed_.notify_all();
        if (holdCalculating_ && text == SelectionStatistics::kCalculating) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holdCalculating_; });
        }
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // Waits for `count` texts, the last one final.
    std::vector<std::string> settled(size_t count) {
        EXPECT_TRUE(eventually([&] { return texts().size() >= count; })) << texts().size();
        return texts();
    }
    void hold() {
        std::lock_guard lock(mutex_);
        holdCalculating_ = true;
        held_ = false;
    }
    void waitUntilHeld() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        holdCalculating_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    bool holdCalculating_ = false;
    bool held_ = false;
};

class SelectionStatisticsTest : public testing::Test {
  protected:
    void SetUp() override {
        manifest_ = browseManifest(folder_ / "manifest.db");
        ASSERT_NE(manifest_, nullptr);
        statistics_ = std::make_unique<SelectionStatistics>(
            *manifest_,
            [this](const std::string& text, bool passing) { shown_.show(text, passing); });
    }

    TemporaryFolder folder_;
    std::unique_ptr<SQLiteManifest> manifest_;
    Shown shown_;
    std::unique_ptr<SelectionStatistics> statistics_;
};

TEST(SelectionStatisticsTextTest, OneFileIsSingular) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 B in 0 files selected"},
        {1, "0 B in 1 file selected"},
        {2, "0 B in 2 files selected"},
        {1001, "0 B in 1,001 files selected"},
    };
    for (const auto& [files, text] : cases) EXPECT_EQ(SelectionStatistics::totalText(0, files), text);
}

TEST_F(SelectionStatisticsTest, AFolderAndAFileAddUpAtTheEpoch) {
    // docs holds a.txt (7) with its resource fork (9) and deep/b.txt (8); the file counts with
    // its own size.
    statistics_->count({{"/home/ann/docs", true, 0}, {"/home/ann/notes.txt", false, 30}},
                       kEpochLatest);
    EXPECT_EQ(shown_.settled(2),
              (std::vector<std::string>{"~Calculating Size", "54 B in 4 files selected"}));
    // Before the folder's files were backed up it holds nothing.
    statistics_->count({{"/home/ann/docs", true, 0}}, kFirstBackup);
    EXPECT_EQ(shown_.settled(4)[3], "0 B in 0 files selected");
    statistics_->count({{"/", true, 0}}, kEpochLatest);
    EXPECT_EQ(shown_.settled(6)[5], "1.2 KB in 15 files selected");
}

TEST_F(SelectionStatisticsTest, ANewSelectionCancelsTheCountAndShowsItsOwnTotals) {
    shown_.hold();
    statistics_->count({{"/home/ann/docs", true, 0}, {"/home/ann/notes.txt", false, 30}},
                       kEpochLatest);
    shown_.waitUntilHeld();
    // The thread is inside the first count; cancelling stops it after the node at hand.
    statistics_->cancelCurrentFileStats();
    shown_.release();
    EXPECT_EQ(shown_.settled(2),
              (std::vector<std::string>{"~Calculating Size", SelectionStatistics::kCancelled}));

    shown_.hold();
    statistics_->count({{"/home/ann/docs", true, 0}}, kEpochLatest);
    shown_.waitUntilHeld();
    // count() waits for the running count to end, so the holder must let go from elsewhere.
    std::thread release([this] { shown_.release(); });
    statistics_->count({{"/home/ann/link", false, 12}}, kEpochLatest);
    release.join();
    // The second selection's totals come last, whatever the first one showed.
    std::vector<std::string> texts = shown_.settled(6);
    EXPECT_EQ(texts.back(), "12 B in 1 file selected");
}

TEST_F(SelectionStatisticsTest, AFailedCountSaysSoAndTheThreadCarriesOn) {
    manifest_->db().executeUpdate("ALTER TABLE deleted_patches RENAME TO hidden");
    statistics_->count({{"/home/ann/docs", true, 0}}, kEpochLatest);
    EXPECT_EQ(shown_.settled(2)[1], SelectionStatistics::kUnavailable);
    manifest_->db().executeUpdate("ALTER TABLE hidden RENAME TO deleted_patches");
    statistics_->count({{"/home/ann/docs", true, 0}}, kEpochLatest);
    EXPECT_EQ(shown_.settled(4)[3], "24 B in 3 files selected");
}

}  // namespace
}  // namespace tavi
