#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/ChurnOperation.h"
#include "model/FilesystemBackupSet.h"
#include "model/ScanCache.h"
#include "reliability/FaultSweep.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

// What the catalogue holds, without the times of the dirty marks.
class ScanCacheScenario : public FaultSweep::Scenario {
  public:
    std::string fileName() const override { return "cache.db"; }
    std::vector<std::string> contentQueries() const override {
        return {"SELECT fullpath, size, dirty IS NOT NULL, filesystem FROM full_paths",
                "SELECT fullpath, set_id FROM set_files", "SELECT path FROM paths"};
    }
    void open(const std::string& root) override {
        cache_ = ScanCache::openAtPath(databasePath(root));
        ASSERT_NE(cache_, nullptr);
        ASSERT_FALSE(cache_->wasRecreated()) << "the file needed recovery";
    }
    void close() override { cache_.reset(); }

  protected:
    std::unique_ptr<ScanCache> cache_;
};

ScanCacheChange modified(const std::string& path, int64_t size,
                         std::shared_ptr<BackupSet> set = nullptr) {
    return {path, ScanCacheUpdateTypeModified, set == nullptr, std::move(set), size, false};
}

// A batch operation on a catalogue of three files, the last one clean: one transaction, synced.
class Batch : public ScanCacheScenario {
  public:
    using Operation = std::function<bool(ScanCache&, const std::shared_ptr<BackupSet>&)>;

    explicit Batch(Operation operation) : operation_(std::move(operation)) {}
    void makeOldState(const std::string& root) override {
        open(root);
        ASSERT_TRUE(
            cache_->addChangeEvents({modified("/data/a/one", 10, set_), modified("/data/a/two", 20),
                                     modified("/data/b/three", 30, set_)}));
        cache_->markFilesClean({3});
        close();
    }
    bool run() override { return operation_(*cache_, set_); }

  private:
    Operation operation_;
    std::shared_ptr<BackupSet> set_ = std::make_shared<FilesystemBackupSet>(
        7, "documents", std::vector<std::string>{"/data"}, true);
};

PreparedFilePtr sentFile(int64_t id) {
    auto file = std::make_shared<PreparedFile>();
    file->id = id;
    return file;
}

// The churn engine's walk of a folder, one transaction per step of two entries. A step keeps
// what it recorded when one path is refused, so the walk is not all or nothing: it must report
// the refusal, after which its owner scans again.
class FolderWalk : public ScanCacheScenario {
  public:
    FolderWalk() {
        for (const char* file : {"a/1", "a/2", "a/3", "b/4", "b/5", "6"}) {
            writeFile(tree_ / (std::string("walk/") + file), file);
        }
    }
    Atomicity atomicity() const override { return Atomicity::None; }
    void makeOldState(const std::string& root) override {
        open(root);
        ASSERT_TRUE(cache_->addFoundFileFromChurn(tree_ / "elsewhere", 1, nullptr));
        close();
    }
    void open(const std::string& root) override {
        ScanCacheScenario::open(root);
        // A cache of a few pages spills into the log in the middle of a step, as a big step
        // does, so that single paths are refused and not only commits.
        cache_->preparedStatementForQuery("PRAGMA cache_size = 2").executeUpdate();
    }
    bool run() override {
        ChurnOperation walk(tree_ / "walk", ChurnOperation::kTypeAdd);
        for (int step = 0; step < 100; ++step) {
            if (walk.processWithScanCache(*cache_, 2) == ChurnOperation::kStepDone) {
                return walk.takeFailures() == 0;
            }
        }
        ADD_FAILURE() << "the walk never finished";
        return false;
    }

  private:
    TemporaryFolder tree_;
};

TEST(ScanCacheFaultTest, BatchesAreAllOrNothing) {
    const struct {
        const char* label;
        Batch::Operation operation;
    } batches[] = {
        {"cache.db change events",
         [](ScanCache& cache, const std::shared_ptr<BackupSet>& set) {
             return cache.addChangeEvents(
                 {modified("/data/b/three", 31, set),
                  modified("/data/c/four", 40, set),
                  {"/data/a/two", ScanCacheUpdateTypeDeleted, false, nullptr, -1, false}});
         }},
        {"cache.db dirty marks of a sent batch",
         [](ScanCache& cache, const std::shared_ptr<BackupSet>&) {
             return cache.markFilesNotDirty({sentFile(1), sentFile(2)});
         }},
        {"cache.db files of a set",
         [](ScanCache& cache, const std::shared_ptr<BackupSet>& set) {
             set->setAllFound({{"/data/a/two", 20, "/data"}, {"/data/d/five", 50, "/data"}});
             return cache.addFilesForBackupSet(*set);
         }},
        {"cache.db links of a set dropped",
         [](ScanCache& cache, const std::shared_ptr<BackupSet>& set) {
             return cache.removeFilesForBackupSet(*set);
         }},
        {"cache.db clearing",
         [](ScanCache& cache, const std::shared_ptr<BackupSet>&) { return cache.clear(); }},
    };
    for (const auto& batch : batches) {
        Batch scenario(batch.operation);
        FaultSweep::sweep(batch.label, scenario);
    }
}

TEST(ScanCacheFaultTest, ChurnWalkReportsEveryRefusedWrite) {
    FolderWalk scenario;
    FaultSweep::sweep("cache.db churn walk", scenario);
}

}  // namespace
}  // namespace tavi
