#pragma once

#include <cstdint>

namespace tavi {

// One path recorded by the churn statistics: the size it was first recorded with and how many
// operations of each source (1 the selection tree, 2 the backup sets) currently hold it.
class ChurnFoundFile {
  public:
    explicit ChurnFoundFile(int64_t size) : size_(size) {}

    int64_t size() const { return size_; }
    // Sources other than 1 and 2 hold nothing.
    bool belongsToSource(int source) const;
    bool belongsToAnySource() const;
    // True when the source did not hold the path before. A counter at its maximum stays there
    // (and answers false) rather than wrapping to "not held".
    bool addToSource(int source);
    // False when the source does not hold the path; otherwise true when this was its last hold.
    bool removeFromSource(int source);

  private:
    uint16_t* counterFor(int source);

    int64_t size_;
    uint16_t sourceCounts_[2] = {0, 0};
};

}  // namespace tavi
