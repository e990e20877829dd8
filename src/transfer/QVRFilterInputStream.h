#pragma once

#include <memory>

#include "transfer/QVRInputStream.h"

namespace tavi {

// A reading stream over another reading stream (the parent), which it keeps
// alive. Subclasses read through readParent so that a failed read anywhere
// below shows as a read error of the filter itself: a chain must never
// pass off a truncated file as a complete one.
class QVRFilterInputStream : public QVRInputStream {
  public:
    explicit QVRFilterInputStream(std::shared_ptr<QVRInputStream> parent);

    // Closes the parent and answers its result.
    bool close() override;
    const std::shared_ptr<QVRInputStream>& parentStream() const { return parentInputStream_; }

  protected:
    // readBytes on the parent; a parent in error puts this filter into status
    // 3 (read error). Answers the parent's lastRead.
    uint64_t readParent(void* buffer, uint64_t max);

  private:
    std::shared_ptr<QVRInputStream> parentInputStream_;
};

}  // namespace tavi
