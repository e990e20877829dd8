#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "model/ChurnOperation.h"
#include "model/SetFoundFile.h"

namespace tavi {

class BackupSet;

// A churn operation about one backup set. A set whose files are already known replays its found
// list; a folder set that is churning walks its first search scope (only that scope is part of
// the operation's area) and keeps the set's found list, count and size up to date; a set that is
// still gathering its first query results makes the operation wait its turn.
class ChurnSet : public ChurnOperation {
  public:
    // The base is the set's first search scope, "/" when it has none; the source is the sets.
    ChurnSet(unsigned type, std::shared_ptr<BackupSet> set);

    const std::shared_ptr<BackupSet>& set() const { return set_; }

    // Whether the set takes part in backups.
    bool addToStats() const override;
    bool isParentNode(const ChurnOperation& other) const override;
    bool isSameNode(const ChurnOperation& other) const override;
    void addExclusion(const ChurnOperation& other) override;
    void cancel() override;
    void removeExclusions() override;
    void reset() override;
    void resetBase(const ChurnOperation& other) override;
    bool addPath(const std::string& path, int64_t size) override;

    // How long a step serves the run loop at most while the set gathers its query results.
    static constexpr double kGatheringSliceSeconds = 0.2;

  protected:
    int process(int numOps) override;
    const BackupSet* backupSet() const override { return set_.get(); }

  private:
    int replayFoundList(int numOps);
    int walkFirstScope(int numOps);

    std::shared_ptr<BackupSet> set_;
    // Files found by the step under way, handed to the set when the step ends.
    std::vector<SetFoundFile> foundInStep_;
    bool queryStarted_ = false;
    size_t replayPosition_ = 0;
};

}  // namespace tavi
