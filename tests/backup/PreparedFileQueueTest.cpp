/*
 * Tests PreparedFileQueue, the bounded hand-off between a producer that pushes prepared records
 * and a consumer that pops them in batches. A batch holds at most 500 records and stays under 20
 * MiB of patch size. A record of 20 MiB or more travels alone. The size given to
 * setPendingFileSize for the file being prepared can release what is already queued. push waits
 * while the queue is full, pop waits until a batch is ready, and after finish a drained queue
 * answers an empty batch. Setting globalBackupCancelled makes a waiting push answer false and a
 * waiting pop answer nullopt.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "backup/PreparedFileQueue.h"
#include "foundation/ThreadUtilities.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1048576;
// Long enough for a push or pop that should not wait to have returned.
constexpr auto kShouldStillWait = 200ms;

// A deletion has a patch size of 0 and weighs nothing in the byte limit; other records weigh their
// given byte count.
PreparedFilePtr record(uint64_t bytes, bool deleted = false) {
    auto file = std::make_shared<PreparedFile>();
    if (deleted) {
        file->backupType = PreparedFile::BackupType::Deleted;
        file->patchInfo = PatchInfo::patchInfoForDeletion();
    } else {
        const uint8_t hash[PatchInfo::kHashLength] = {};
        file->patchInfo = PatchInfo::patchInfo(0, 0, 0, int64_t(bytes), -1, int64_t(bytes), 0, hash);
    }
    return file;
}

struct Pushes {
    int count;
    uint64_t mib;  // patch size of each record
    bool deleted = false;
};

class PreparedFileQueueTest : public ::testing::Test {
  protected:
    void TearDown() override { globalBackupCancelled = false; }
    PreparedFileQueue queue;
};

// A producer thread announces and pushes every record, then finishes; a
// consumer thread pops until the queue is drained.
TEST_F(PreparedFileQueueTest, BatchesByCountAndBytesInPushOrder) {
    struct Case {
        const char* name;
        std::vector<Pushes> pushes;
        std::vector<size_t> batches;
    };
    const Case cases[] = {
        {"at most 500 records a batch", {{600, 0, true}}, {500, 100}},
        {"at most 1500 records wait", {{1600, 0, true}}, {500, 500, 500, 100}},
        {"under 20 MiB a batch", {{7, 8}}, {2, 2, 2, 1}},
        {"a record of 20 MiB or more at the head goes alone", {{1, 25}, {2, 1}}, {1, 2}},
        {"a record of 20 MiB or more behind others starts the next batch",
         {{2, 1}, {1, 25}},
         {2, 1}},
        {"deletions count but weigh nothing", {{499, 0, true}, {3, 8}}, {500, 2}},
        {"two records of 19 MiB make more than a batch", {{5, 19}}, {1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreparedFileQueue pipeline;
        PreparedFileList pushed;
        for (const Pushes& p : c.pushes)
            for (int i = 0; i < p.count; ++i) pushed.push_back(record(p.mib * kMiB, p.deleted));
        std::thread producer([&] {
            for (const auto& file : pushed) {
                // The producer announces each record's size before pushing it, as the prepare
                // worker does.
                pipeline.setPendingFileSize(file->patchInfo->patchSize());
                EXPECT_TRUE(pipeline.push(file));
            }
            pipeline.finish();
        });
        std::vector<size_t> sizes;
        PreparedFileList popped;
        std::thread consumer([&] {
            while (auto batch = pipeline.pop()) {
                if (batch->empty()) break;
                sizes.push_back(batch->size());
                popped.insert(popped.end(), batch->begin(), batch->end());
            }
        });
        producer.join();
        consumer.join();
        EXPECT_EQ(sizes, c.batches);
        EXPECT_EQ(popped, pushed);
    }
}

TEST_F(PreparedFileQueueTest, AFinishedEmptyQueueAnswersAnEmptyBatch) {
    queue.finish();
    auto batch = queue.pop();
    ASSERT_TRUE(batch);
    EXPECT_TRUE(batch->empty());
}

// With 10 MiB queued, a 12 MiB announcement makes 22 MiB, past the limit, so pop returns the
// queued record at once.
TEST_F(PreparedFileQueueTest, TheFileBeingPreparedSendsWhatIsQueued) {
    auto queued = record(10 * kMiB);
    ASSERT_TRUE(queue.push(queued));
    queue.setPendingFileSize(12 * kMiB);
    EXPECT_EQ(queue.pop(), PreparedFileList{queued});

    // Its push clears the announcement: 12 MiB alone is not a batch yet.
    auto big = record(12 * kMiB);
    ASSERT_TRUE(queue.push(big));
    auto waiting = std::async(std::launch::async, [&] { return queue.pop(); });
    EXPECT_EQ(waiting.wait_for(kShouldStillWait), std::future_status::timeout);
    queue.finish();
    EXPECT_EQ(waiting.get(), PreparedFileList{big});
}

TEST_F(PreparedFileQueueTest, AFullQueueHoldsTheProducerUntilABatchLeaves) {
    struct Case {
        const char* name;
        Pushes fill;
        size_t firstBatch;
    };
    const Case cases[] = {
        {"1500 records", {1500, 0, true}, 500},
        // 57 MiB still takes a record; 76 MiB is full.
        {"60 MiB", {4, 19}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreparedFileQueue full;
        // 4 x 19 MiB = 76 MiB fills the byte limit. Each 19 MiB pair exceeds 20 MiB, so the first
        // pop takes one record.
        for (int i = 0; i < c.fill.count; ++i)
            ASSERT_TRUE(full.push(record(c.fill.mib * kMiB, c.fill.deleted)));
        auto blocked = std::async(std::launch::async, [&] { return full.push(record(0, true)); });
        EXPECT_EQ(blocked.wait_for(kShouldStillWait), std::future_status::timeout);
        EXPECT_EQ(full.pop()->size(), c.firstBatch);
        EXPECT_TRUE(blocked.get());
    }
}

TEST_F(PreparedFileQueueTest, CancelReleasesAWaitingProducerAndConsumer) {
    for (uint32_t i = 0; i < PreparedFileQueue::kMaxQueuedFiles; ++i)
        ASSERT_TRUE(queue.push(record(0, true)));
    PreparedFileQueue empty;
    // One push over the limit waits on the full queue, and one pop waits on an empty one, until
    // the global cancel releases both.
    auto producer = std::async(std::launch::async, [&] { return queue.push(record(0, true)); });
    auto consumer = std::async(std::launch::async, [&] { return empty.pop(); });
    globalBackupCancelled = true;
    EXPECT_FALSE(producer.get());
    EXPECT_EQ(consumer.get(), std::nullopt);
    queue.setPendingFileSize(30 * kMiB);  // ignored

    // The lock is free again and nothing was queued by the refused push.
    globalBackupCancelled = false;
    size_t total = 0;
    queue.finish();
    while (auto batch = queue.pop()) {
        if (batch->empty()) break;
        total += batch->size();
    }
    // Exactly kMaxQueuedFiles records come out, so the refused push added nothing.
    EXPECT_EQ(total, PreparedFileQueue::kMaxQueuedFiles);
}

}  // namespace
}  // namespace tavi
