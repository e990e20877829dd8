/*
 * Sweeps the restore queue's save against failing disks. The scenario keeps its database under
 * state/tavi below the sweep's root, and the old state is a queue of notes.txt. The operation
 * saves notes.txt with a new size plus photo.jpg, both under kRoot.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/RestoreQueue.h"
#include "reliability/FaultSweep.h"

namespace tavi {
namespace {

constexpr char kRoot[] = "/home/ann/restored";

// Every entry has epoch 3000, an empty file type, no fork, and a destination of kRoot plus the
// name.
RestoreFile queued(const std::string& name, int64_t size) {
    return {"/home/ann/" + name, 3000, std::string(kRoot) + "/" + name, size, "", false};
}

// The restore application's queue of files still to restore, replaced in one transaction.
class RestoreQueueScenario : public FaultSweep::Scenario {
  public:
    std::string fileName() const override { return RestoreQueueDatabase::kFileName; }
    // Overridden because the file lives in the queue's folder rather than directly under root.
    std::string databasePath(const std::string& root) const override {
        return folder(root) + "/" + fileName();
    }
    std::vector<std::string> contentQueries() const override {
        return {
            "SELECT filename, epoch, filesize, destination, filetype, hasfork, root FROM "
            "restoring_files"};
    }
    void makeOldState(const std::string& root) override {
        open(root);
        queue_->save({queued("notes.txt", 10)}, kRoot);
        close();
    }
    void open(const std::string& root) override {
        queue_ = RestoreQueue::open(folder(root));
        ASSERT_NE(queue_, nullptr);
    }
    // save's result is not checked, so this run can only report failure by throwing, which attempt
    // turns into false.
    bool run() override {
        queue_->save({queued("notes.txt", 12), queued("photo.jpg", 100)}, kRoot);
        return true;
    }
    void close() override { queue_.reset(); }

  private:
    static std::string folder(const std::string& root) { return root + "/state/tavi"; }

    std::unique_ptr<RestoreQueue> queue_;
};

TEST(RestoreQueueFaultTest, SavingIsAllOrNothing) {
    RestoreQueueScenario queue;
    FaultSweep::sweep("restore queue", queue);
}

}  // namespace
}  // namespace tavi
