#pragma once

#include <memory>

#include "transfer/QVRFilterOutputStream.h"

namespace tavi {

// Writes everything to the parent and to a second stream (never null).
class QVRTeeFilterOutputStream : public QVRFilterOutputStream {
  public:
    QVRTeeFilterOutputStream(std::shared_ptr<QVROutputStream> parent,
                             std::shared_ptr<QVROutputStream> teeStream);

    // Closes the second stream, then the parent; answers the parent's result.
    bool close() override;

  protected:
    // Status 2 when either stream fails; the count is that of the failing
    // stream (the parent's first), else the parent's.
    uint64_t doWriteBytes(const void* buffer, uint64_t length) override;

  private:
    std::shared_ptr<QVROutputStream> teeStream_;
};

}  // namespace tavi
