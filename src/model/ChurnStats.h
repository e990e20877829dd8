#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/ChurnFoundFile.h"

namespace tavi {

// Files and bytes found by churn operations in statistics mode, per source (1 the selection
// tree, 2 the backup sets) and for their union (total index 0). A path found by several
// operations of one source counts once for that source and once in the union.
//
// Recording and removing run on the churn thread only; the totals are also read by other
// threads and are therefore guarded by a lock of their own.
class ChurnStats {
  public:
    static constexpr int kSourceTree = 1;
    static constexpr int kSourceSets = 2;

    // 1 -> 1, 2 -> 2, anything else -> 0 (the union).
    static int indexForSource(int source);

    // True when the source did not hold the path before. Every total uses the size the path was
    // first recorded with, so that removals (which subtract that size) balance.
    bool addFile(const std::string& path, int64_t size, int source);
    // True when the source held the path.
    bool removeFile(const std::string& path, int source);
    void reset();
    // The size the path was first recorded with, when some source holds it.
    std::optional<int64_t> recordedSize(const std::string& path) const;
    // A snapshot of the recorded paths, for the removal sweep.
    std::vector<std::string> allFoundKeys() const;

    void addFileOfSize(int64_t size, int source);
    void removeFileOfSize(int64_t size, int source);
    void copyCount(int64_t& count, int64_t& size, int source) const;

  private:
    std::unordered_map<std::string, ChurnFoundFile> allFound_;
    mutable std::mutex lock_;
    int64_t count_[3] = {0, 0, 0};
    int64_t size_[3] = {0, 0, 0};
};

}  // namespace tavi
