#pragma once

#include "transfer/QVROutputStream.h"

namespace tavi {

// Accepts and discards everything (a sink for a pass that only digests).
class QVRNullOutputStream : public QVROutputStream {
  protected:
    uint64_t doWriteBytes(const void* buffer, uint64_t length) override;
};

}  // namespace tavi
